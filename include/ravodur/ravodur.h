/* The control for hosts in C and other languages: create a control, call
 * its members by dispatch id or name, read what a call raised. The
 * component entry points and the version record are in
 * ravodur/component.h (included here too).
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
 * Bits: ReadBitCmd's third parameter, dt, is an array no ravodur_value
 * holds, and the command does not use it; a C host passes an empty value
 * ({0}) or only two arguments, then reads the cells with ReadBit:
 *
 *   ravodur_value read[3] = {RAVODUR_TEXT_VALUE("M0"), RAVODUR_INTEGER_VALUE(8), {0}};
 *   if (ravodur_invoke_name(k, "ReadBitCmd", RAVODUR_METHOD, read, 3, &result) == 0 &&
 *       result.u.integer == 1) {
 *     ravodur_value index[1] = {RAVODUR_INTEGER_VALUE(1)};  // cells 1..8: M0..M7
 *     ravodur_invoke_name(k, "ReadBit", RAVODUR_METHOD, index, 1, &result);  // a BYTE, 0 or 1
 *   }
 *
 * Any other dt is a type mismatch (13).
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
 * (its text: ravodur_last_error; whose number it is:
 * ravodur_last_error_category). result may be NULL. A NULL control gives
 * RAVODUR_ERROR_NO_CONTROL. */
RAVODUR_C_EXPORT int ravodur_invoke(ravodur_control* control, int32_t dispid, int kind,
                                    ravodur_value* args, size_t nargs, ravodur_value* result);
RAVODUR_C_EXPORT int ravodur_invoke_name(ravodur_control* control, const char* name, int kind,
                                         ravodur_value* args, size_t nargs, ravodur_value* result);
/* The dispatch id of a member, or -1. */
RAVODUR_C_EXPORT int32_t ravodur_dispid(const char* name);
/* The text of the error the last call on control raised ("" if none). */
RAVODUR_C_EXPORT const char* ravodur_last_error(const ravodur_control* control);

/* Whose number the last error is: the library's own (RAVODUR_ERROR_...
 * below) or the system's (an errno value). */
enum {
  RAVODUR_CATEGORY_NONE = 0,
  RAVODUR_CATEGORY_LIBRARY = 1,
  RAVODUR_CATEGORY_SYSTEM = 2,
};
RAVODUR_C_EXPORT int ravodur_last_error_category(const ravodur_control* control);
/* The library's error numbers (RAVODUR_CATEGORY_LIBRARY); the same as
 * ravodur::errc in ravodur/error.h. */
#define RAVODUR_ERROR_INVALID_ARGUMENT 5
#define RAVODUR_ERROR_OVERFLOW 6
#define RAVODUR_ERROR_SUBSCRIPT_OUT_OF_RANGE 9
#define RAVODUR_ERROR_TYPE_MISMATCH 13
#define RAVODUR_ERROR_DESIGN_TIME_SET 382
#define RAVODUR_ERROR_BAD_MEMBER 438
#define RAVODUR_ERROR_WRONG_ARGUMENT_COUNT 450
#define RAVODUR_ERROR_COMMAND_IN_PROGRESS 1001
#define RAVODUR_ERROR_ENDPOINT_CLOSED 1002
#define RAVODUR_ERROR_HOST_NOT_FOUND 1003
#define RAVODUR_ERROR_PROPERTY_FILE 1004
#define RAVODUR_ERROR_NO_CONTROL 1005
#define RAVODUR_ERROR_INTERNAL 1006
#define RAVODUR_ERROR_REPLY_TIMEOUT 1007
#define RAVODUR_ERROR_END_CODE 1008
#define RAVODUR_ERROR_MALFORMED_REPLY 1009
#define RAVODUR_ERROR_INTERRUPTED 1010
#define RAVODUR_ERROR_CONNECTION_FAILED 1011
#define RAVODUR_ERROR_PLC_FILE 1012
#define RAVODUR_ERROR_STORE_FAILED 1013
#define RAVODUR_ERROR_MALFORMED_FILE 1014
#define RAVODUR_ERROR_STORE_IN_USE 1015
#define RAVODUR_ERROR_CANNOT_LISTEN 1016
/* Frees a text the library put in value and empties it. */
RAVODUR_C_EXPORT void ravodur_value_clear(ravodur_value* value);

#ifdef __cplusplus
}
#endif

#include "ravodur/component.h"

#endif /* RAVODUR_RAVODUR_H_ */
