/* The control for hosts in C and other languages: create a control, call
 * its members by dispatch id or name, read what a call raised; the
 * component entry points; the version record.
 *
 *   ravodur_control* k = ravodur_create();
 *   ravodur_value args[3] = {RAVODUR_TEXT_VALUE("127.0.0.1"), RAVODUR_LONG_VALUE(5000),
 *                            RAVODUR_LONG_VALUE(0)};
 *   ravodur_value result = {0};
 *   if (ravodur_invoke_name(k, "InitUDP", RAVODUR_METHOD, args, 3, &result) != 0)
 *     fprintf(stderr, "%s\n", ravodur_last_error(k));
 *   ravodur_value_clear(&result);
 *   ravodur_destroy(k);
 *
 * Texts are UTF-8. The library never frees or replaces a text the caller put
 * in args; it writes back only the counts a command normalises. A text in a
 * result is the caller's to release with ravodur_value_clear.
 */
#ifndef RAVODUR_RAVODUR_H_
#define RAVODUR_RAVODUR_H_

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define RAVODUR_C_EXPORT __attribute__((visibility("default")))
#else
#define RAVODUR_C_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ravodur_control ravodur_control;

typedef enum ravodur_type {
  RAVODUR_EMPTY = 0,
  RAVODUR_INTEGER = 2, /* 16-bit signed */
  RAVODUR_LONG = 3,    /* 32-bit signed */
  RAVODUR_DOUBLE = 5,
  RAVODUR_TEXT = 8,
  RAVODUR_BYTE = 17, /* 8-bit unsigned */
} ravodur_type;

typedef struct ravodur_value {
  int type; /* a ravodur_type */
  union {
    int16_t integer;
    int32_t long_value;
    uint8_t byte_value;
    double double_value;
    char* text;
  } u;
} ravodur_value;

#define RAVODUR_TEXT_VALUE(s) \
  {                           \
    RAVODUR_TEXT, {           \
      .text = (char*)(s)      \
    }                         \
  }
#define RAVODUR_INTEGER_VALUE(v) \
  {                              \
    RAVODUR_INTEGER, {           \
      .integer = (int16_t)(v)    \
    }                            \
  }
#define RAVODUR_LONG_VALUE(v)    \
  {                              \
    RAVODUR_LONG, {              \
      .long_value = (int32_t)(v) \
    }                            \
  }
#define RAVODUR_DOUBLE_VALUE(v)   \
  {                               \
    RAVODUR_DOUBLE, {             \
      .double_value = (double)(v) \
    }                             \
  }

/* Kinds of call (flags). */
enum { RAVODUR_METHOD = 1, RAVODUR_PROPERTY_GET = 2, RAVODUR_PROPERTY_LET = 4 };

/* A control with the default host services (run mode), or NULL. */
RAVODUR_C_EXPORT ravodur_control* ravodur_create(void);
RAVODUR_C_EXPORT void ravodur_destroy(ravodur_control* control);

/* Calls a member. Returns 0, or the number of the error the call raised
 * (its text: ravodur_last_error). result may be NULL. */
RAVODUR_C_EXPORT int ravodur_invoke(ravodur_control* control, int32_t dispid, int kind,
                                    ravodur_value* args, size_t nargs, ravodur_value* result);
RAVODUR_C_EXPORT int ravodur_invoke_name(ravodur_control* control, const char* name, int kind,
                                         ravodur_value* args, size_t nargs, ravodur_value* result);
/* The dispatch id of a member, or -1. */
RAVODUR_C_EXPORT int32_t ravodur_dispid(const char* name);
/* The text of the error the last call on control raised ("" if none). */
RAVODUR_C_EXPORT const char* ravodur_last_error(const ravodur_control* control);
/* Frees a text the library put in value and empties it. */
RAVODUR_C_EXPORT void ravodur_value_clear(ravodur_value* value);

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

#endif /* RAVODUR_RAVODUR_H_ */
