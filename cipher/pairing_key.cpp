/*
 * Loads the deployment's 32-byte pairing key from its hex file into the caller's string. If the
 * file is missing and the caller allows it, the key is instead drawn fresh and written there.
 * Reading accepts exactly 64 hex digits, optionally followed by one line feed. Every local buffer
 * that held key bytes or their hex is wiped before returning, whether the load succeeded or
 * failed.
 */
#include "cipher/pairing_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console/out.h"
#include "store/ratchet.h"

namespace {

bool create_key_file(std::string& key) {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  // The slot sodium_bin2hex used for its terminator becomes the line feed, so the file is the 65
  // bytes load_pairing_key accepts.
  hex[64] = '\n';
  // O_EXCL makes creation fail rather than overwrite a file that appeared after the failed open;
  // 0600 keeps it owner-only.
  int fd = ::open(kPairingKeyFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::write(fd, hex, sizeof hex) == static_cast<ssize_t>(sizeof hex);
  if (fd >= 0) ::close(fd);
  // The key is handed back only after the whole file was written, so it always matches what the
  // other gateway copies.
  if (ok) key.assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  sodium_memzero(hex, sizeof hex);
  if (!ok) {
    err_printf("Cannot create the pairing key file %s: %s\n", kPairingKeyFile, std::strerror(errno));
    return false;
  }
  con_printf("Created a new pairing key in %s. Copy this file to the working directory of the other "
             "Vek Gateway (keep it readable by its owner only) before its code is entered there.\n",
             kPairingKeyFile);
  return true;
}

}  // namespace

bool load_pairing_key(std::string& key, bool create_if_missing) {
  wipe_string(key);
  int fd = ::open(kPairingKeyFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && create_if_missing) return create_key_file(key);
    con_printf("Pairing key file %s is missing or unreadable: nothing was stored.\n", kPairingKeyFile);
    return false;
  }
  // Two bytes more than the 65 accepted, so an over-long file reads as a length that fails the
  // check below.
  char text[67];
  ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (len == 65 && text[64] == '\n') len = 64;
  unsigned char bytes[32];
  std::size_t got = 0;
  bool ok = len == 64 && sodium_hex2bin(bytes, sizeof bytes, text, 64, nullptr, &got, nullptr) == 0 && got == 32;
  if (ok) key.assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  sodium_memzero(text, sizeof text);
  if (!ok)
    con_printf("Pairing key file %s is malformed (64 hexadecimal digits expected): nothing was stored.\n",
               kPairingKeyFile);
  return ok;
}
