// placeholder, replaced by the host-services implementation
