// placeholder, replaced by the zelsys implementation
