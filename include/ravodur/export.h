// RAVODUR_EXPORT marks the classes and functions of the library's binary
// interface. The library's version script gives them the stable node
// RAVODUR_1 (the rest of namespace ravodur is RAVODUR_PRIVATE, for the
// tree's own programs); the attribute keeps them visible to a host that
// compiles with -fvisibility=hidden.
#ifndef RAVODUR_EXPORT_H_
#define RAVODUR_EXPORT_H_

#if defined(__GNUC__)
#define RAVODUR_EXPORT __attribute__((visibility("default")))
#else
#define RAVODUR_EXPORT
#endif

#endif  // RAVODUR_EXPORT_H_
