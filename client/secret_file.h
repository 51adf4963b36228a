// A file that holds a secret (a password) must be its owner's alone: one
// that its group or others may read has leaked it already, and is refused
// rather than used. The named-PLC file and the collector's password files
// share this check.
#ifndef RAVODUR_CLIENT_SECRET_FILE_H_
#define RAVODUR_CLIENT_SECRET_FILE_H_

#include <sys/types.h>

#include <string>

#include "ravodur/export.h"

namespace ravodur {

// Why a file of this mode may not hold a secret: "" when only its owner
// can read it, else " is open to others (mode 0644): it must be its
// owner's alone (chmod 600 PATH)" - to follow the file's name.
RAVODUR_EXPORT std::string OpenToOthers(mode_t mode, const std::string& path);

// Why the file at path may not hold a secret: "" when it is a file its
// owner alone may read, else what is wrong, as ReadSecretFile says it. A
// FIFO or a device is refused without waiting on it. For a file read by
// another library (a TLS key), so that every secret follows one rule.
RAVODUR_EXPORT std::string CheckSecretFile(const std::string& path);

// Reads the secret in the file at path into text, without the line ends
// an editor leaves at its end. Returns "" on success, else what is wrong,
// to follow the file's name (" cannot be read: ...", " is not a file", or
// OpenToOthers' text); text is then empty. The secret is never in it.
RAVODUR_EXPORT std::string ReadSecretFile(const std::string& path, std::string& text);

}  // namespace ravodur

#endif  // RAVODUR_CLIENT_SECRET_FILE_H_
