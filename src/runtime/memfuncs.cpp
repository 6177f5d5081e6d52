// memcpy, memmove, memset and memcmp for programs without a C runtime, which the compilers call:
// through the chosen block-copy variant's slots above 16 bytes, as Move, FillChar and CompareByte. (The parameters
// have the names of the toolchain's declarations, which the x86-64 headers bring in.)
#include "blockcopy/blockcopy.h"
#include "blockcopy/copybodies.h"

using rtl::copy::Bytes;

extern "C" {

void *memmove(void *_Dst, const void *_Src, size_t _Size) {
  if (_Size > 16)
    rtl::BlockCopies.Move(_Src, _Dst, _Size);
  else if (_Size > 0)
    rtl::copy::MoveUpTo16(Bytes(_Src), Bytes(_Dst), _Size);
  return _Dst;
}

void *memcpy(void *_Dst, const void *_Src, size_t _Size) {
  if (_Size > 16)
    rtl::BlockCopies.Move(_Src, _Dst, _Size);
  else if (_Size > 0)
    rtl::copy::MoveUpTo16(Bytes(_Src), Bytes(_Dst), _Size);
  return _Dst;
}

void *memset(void *_Dst, int _Val, size_t _Size) {
  if (_Size > 16)
    rtl::BlockCopies.Fill(_Dst, _Size, static_cast<uint8_t>(_Val));
  else if (_Size > 0)
    rtl::copy::FillUpTo16(Bytes(_Dst), _Size, static_cast<uint8_t>(_Val));
  return _Dst;
}

int memcmp(const void *_Buf1, const void *_Buf2, size_t _Size) {
  return _Size > 0 ? rtl::BlockCopies.Compare(_Buf1, _Buf2, _Size) : 0;
}
}
