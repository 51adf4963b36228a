// A broker that wants a login and speaks only TLS, with certificates made
// by openssl in the test's directory: a CA, the broker's certificate from
// it for 127.0.0.1 alone, a client's certificate from it, and a second CA
// that signed nothing of the broker's.
#ifndef RAVODUR_TESTS_COLLECT_SECURE_BROKER_H_
#define RAVODUR_TESTS_COLLECT_SECURE_BROKER_H_

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/collect/collect_support.h"
#include "tests/collect/mosquitto_broker.h"

namespace ravodur::testing {

inline const char kMqttUser[] = "collector";
inline const char kMqttPassword[] = "s3cret-on-the-wire";

struct SecureFiles {
  std::string ca, other_ca, server_cert, server_key, client_cert, client_key, passwords;
};

// Makes the certificates and the broker's password file in dir.
inline SecureFiles MakeSecureFiles(const ScratchDir& dir) {
  SecureFiles f{dir / "ca.pem",     dir / "other-ca.pem", dir / "server.pem", dir / "server.key",
                dir / "client.pem", dir / "client.key",   dir / "passwords"};
  std::ofstream(dir / "san.ext") << "subjectAltName=IP:127.0.0.1\n";
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
  const std::string script =
      "set -e; cd '" + dir / "" + "'; exec 2>openssl.log\n" + "openssl req -x509" + key +
      " -keyout ca.key -out ca.pem -subj /CN=ravodur-test-ca\n" + "openssl req -x509" + key +
      " -keyout other-ca.key -out other-ca.pem -subj /CN=other-ca\n" + "openssl req" + key +
      " -keyout server.key -out server.csr -subj /CN=127.0.0.1\n" +
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -extfile san.ext -out server.pem\n" +
      "openssl req" + key + " -keyout client.key -out client.csr -subj /CN=collector\n" +
      "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -out client.pem\n" +
      "mosquitto_passwd -b -c passwords " + kMqttUser + " " + kMqttPassword + "\n";
  if (std::system(script.c_str()) != 0)
    throw std::runtime_error("the certificates could not be made; see " + dir / "openssl.log");
  return f;
}

// The broker's settings for Broker(dir, settings).
inline std::string SecureSettings(const SecureFiles& f) {
  return "allow_anonymous false\npassword_file " + f.passwords + "\ncafile " + f.ca +
         "\ncertfile " + f.server_cert + "\nkeyfile " + f.server_key + "\n";
}

}  // namespace ravodur::testing

#endif  // RAVODUR_TESTS_COLLECT_SECURE_BROKER_H_
