// pointshare.h - the process's attachment to the point share area, and the
// reader of the saved file's header, shared by the point share and the
// snapshot time operations.
#ifndef ZEL_POINTSHARE_POINTSHARE_H
#define ZEL_POINTSHARE_POINTSHARE_H

#include <cstddef>

namespace zel {

// Releases the attachment that zel_init_zelpoint made (the area is
// unmapped once no other use of it is left in the process) and clears the
// initialised flag, so that the operations on the area return -2513 until
// zel_init_zelpoint runs again. zel_close calls it: a process that then
// connects to another instance must not work on the old one's area. Not to
// be called concurrently with other point share operations.
void ReleasePointShare();

// The first 52 bytes of ZELPOINTSHARE.dat ("$VRAX_REPOSITORY_DAT/
// ZELPOINTSHARE.dat", expanded by kor_get_logical) into header: opened read
// only, read from offset 0, closed. 0; -2542 when the file cannot be opened
// (also when the logical name is undefined or the path passes 255
// characters); -2543 when 52 bytes cannot be read.
constexpr size_t kFileHeaderLength = 52;
int ReadPointShareFileHeader(char (&header)[kFileHeaderLength]);

}  // namespace zel

#endif  // ZEL_POINTSHARE_POINTSHARE_H
