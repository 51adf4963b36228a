// Symbol visibility: the library is built with hidden symbols, and only what
// carries RAVODUR_EXPORT is part of its binary interface.
#ifndef RAVODUR_EXPORT_H_
#define RAVODUR_EXPORT_H_

#if defined(__GNUC__)
#define RAVODUR_EXPORT __attribute__((visibility("default")))
#else
#define RAVODUR_EXPORT
#endif

#endif  // RAVODUR_EXPORT_H_
