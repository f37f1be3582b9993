// The caster password from systemd's credentials: a unit that loads the
// credential kPasswordCredential (LoadCredential=) keeps the password out of
// the argument vector and the environment. Consulted only when the command
// line gives no password, so every command line keeps its meaning wherever
// no such credential is loaded.
#ifndef BRINDLEWAGONER_CONFIG_CREDENTIALS_H_
#define BRINDLEWAGONER_CONFIG_CREDENTIALS_H_

#include <string>

#include "os/secret_bytes.h"

// The credential's name in $CREDENTIALS_DIRECTORY.
constexpr char kPasswordCredential[] = "brindlewagoner.caster-password";

enum class CredentialResult {
  kAbsent,  // no directory given, or no such credential in it: *password untouched
  kRead,    // *password holds the credential, line ends and blanks at its end dropped
  kError,   // no regular file, unreadable, too long or with a control character: *err
};

// Reads kPasswordCredential from `directory` (null or empty: none); the
// bytes read never leave pages a core dump leaves out.
CredentialResult ReadPasswordCredential(const char* directory, SecretBytes* password,
                                        std::string* err);

#endif  // BRINDLEWAGONER_CONFIG_CREDENTIALS_H_
