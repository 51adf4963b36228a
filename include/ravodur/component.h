/* The library as a component: its version record and the four entry points
 * a component run time calls to register it, create its class and decide
 * whether it can be unloaded. */
#ifndef RAVODUR_COMPONENT_H_
#define RAVODUR_COMPONENT_H_

#include <stdint.h>

#include "ravodur/ravodur.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The version record of the library. */
typedef struct ravodur_version_record {
  uint16_t file_version[4];    /* 1, 0, 0, 0 */
  uint16_t product_version[4]; /* 1, 0, 0, 0 */
  const char* version_text;    /* "1.00" */
  const char* product_name;    /* "Ravodur" */
  const char* internal_name;   /* "Ravodur" */
  const char* file_name;       /* the shared library's file name */
  uint16_t language;           /* 0x0411 */
  uint16_t code_page;          /* 1200: Unicode strings */
  int self_registering;        /* 1: exports DllRegisterServer */
} ravodur_version_record;

RAVODUR_C_EXPORT const ravodur_version_record* ravodur_get_version_record(void);
/* "1.0.0": the shared library's own version. */
RAVODUR_C_EXPORT const char* ravodur_version(void);

/* Component entry points. Results as a component run time gives them:
 * 0 success (S_OK), 1 no (S_FALSE), negative a failure. */
#define RAVODUR_S_OK 0
#define RAVODUR_S_FALSE 1
#define RAVODUR_E_FAIL ((int32_t)0x80004005)
#define RAVODUR_E_NOINTERFACE ((int32_t)0x80004002)
#define RAVODUR_E_POINTER ((int32_t)0x80004003)
#define RAVODUR_CLASS_E_CLASSNOTAVAILABLE ((int32_t)0x80040111)
#define RAVODUR_IID_ICLASSFACTORY "{00000001-0000-0000-C000-000000000046}"

/* What DllGetClassObject hands out for the class Kerrow. */
typedef struct ravodur_class_factory {
  ravodur_control* (*create_instance)(void);
  /* Keeps the library loaded while lock is non-zero (counted). */
  void (*lock_server)(int lock);
} ravodur_class_factory;

/* Registration writes the class, its library path and its type library into
 * the registry directory: $RAVODUR_REGISTRY, else $XDG_CONFIG_HOME/ravodur/
 * registry, else ~/.config/ravodur/registry. Unregistration removes exactly
 * what registration wrote. */
RAVODUR_C_EXPORT int32_t DllRegisterServer(void);
RAVODUR_C_EXPORT int32_t DllUnregisterServer(void);
/* clsid and iid as "{...}" texts; *ppv receives a ravodur_class_factory*. */
RAVODUR_C_EXPORT int32_t DllGetClassObject(const char* clsid, const char* iid, void** ppv);
/* RAVODUR_S_OK when no control is alive and no lock is held, else S_FALSE. */
RAVODUR_C_EXPORT int32_t DllCanUnloadNow(void);

#ifdef __cplusplus
}
#endif

#endif /* RAVODUR_COMPONENT_H_ */
