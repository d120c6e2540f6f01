/*
 * Sets up or checks the database key through keyflag.txt. obtain_database_key picks the path by
 * whether that file exists. Without it, set_new_key takes a generated or typed 32-character key,
 * and a new salt plus the SHA-256 of salt and key are written. With it, verify_key rereads both
 * and loops until a typed key hashes to the stored value, wiping the caller's buffer after each
 * refused entry. A missing salt line, or typing "delete" after a mismatch, purges the stores and
 * files and exits.
 */
#include "console/keyfile.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/out.h"
#include "console/stdin_io.h"
#include "store/db.h"

namespace {

constexpr const char* kKeyFile = "keyflag.txt";
constexpr std::size_t kSaltLength = 255;

// SHA-256 over salt || key, built in a 512-byte buffer that is wiped right after hashing.
void verifier_of(const char* salt, const char* key, unsigned char (&out)[crypto_hash_sha256_BYTES]) {
  unsigned char joined[512];
  std::size_t ls = std::strlen(salt);
  std::size_t lk = std::strlen(key);
  // A 255-character salt plus a key from a 256-byte buffer is at most 510 bytes, so the clamp only
  // guards the 512-byte copy.
  if (ls + lk > sizeof joined) lk = sizeof joined - ls;
  std::memcpy(joined, salt, ls);
  std::memcpy(joined + ls, key, lk);
  crypto_hash_sha256(out, joined, ls + lk);
  sodium_memzero(joined, sizeof joined);
}

void write_keyflag(const char* salt, const unsigned char (&verifier)[crypto_hash_sha256_BYTES]) {
  // O_TRUNC replaces an older file's content; mode 0600 applies only when the file is created.
  int fd = ::open(kKeyFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    err_perror("Failed to create keyflag.txt");
    return;
  }
  ::fchmod(fd, 0600);  // an older file keeps its mode on truncation: tighten it
  // Holds 64 hex digits plus the terminator.
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, verifier, sizeof verifier);
  std::string content(salt);
  content += '\n';
  content += hex;
  const char* p = content.data();
  std::size_t left = content.size();
  // Repeats until every byte is written, since write may take fewer; an error or a zero return
  // stops the loop with a message.
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w <= 0) {
      err_perror("Failed to write keyflag.txt");
      break;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  ::close(fd);
}

bool key_classes_ok(const char* key) {
  bool upper = false, lower = false, digit = false, special = false;
  for (const char* p = key; *p; ++p) {
    // Anything outside A-Z, a-z and 0-9 counts as special; "abc123" fails for lacking uppercase
    // and special characters.
    if (*p >= 'A' && *p <= 'Z') upper = true;
    else if (*p >= 'a' && *p <= 'z') lower = true;
    else if (*p >= '0' && *p <= '9') digit = true;
    else special = true;
  }
  return upper && lower && digit && special;
}

void set_new_key(char (&key)[kKeyBufferSize]) {
  con_puts("No database key set.");
  for (;;) {
    con_puts("Choose a method to set a new database key:");
    con_puts("1. Generate a new key");
    con_puts("2. Enter a new key");
    int choice = 0;
    bool has_number = false;
    if (read_number_line(&choice, &has_number) == LineResult::EndOfInput) exit_on_end_of_input();
    // A line that is not a number, or a number other than 1 or 2, shows the choices again.
    if (!has_number) continue;
    if (choice == 1) {
      generate_random_string(key, 32);
      con_printf("Generated key: %s\n", key);
      con_puts("Proceed with the generated key? [y/n]");
      char answer[kKeyBufferSize];
      if (read_line(answer, sizeof answer) == LineResult::EndOfInput) exit_on_end_of_input();
      bool yes = answer[0] == 'y' || answer[0] == 'Y';
      // No line feed in the buffer means the rest of the line may still be waiting, so clear_stdin
      // discards it; otherwise a line feed is printed.
      bool whole_line = std::strchr(answer, '\n') != nullptr;
      sodium_memzero(answer, sizeof answer);
      if (yes) {
        for (int i = 0; i < 4; ++i) clearLastLine();
        if (!whole_line) {
          clear_stdin();
        } else {
          con_write("\n", 1);
        }
        return;
      }
      // A refused generated key is wiped before the choices are shown again.
      sodium_memzero(key, kKeyBufferSize);
    } else if (choice == 2) {
      con_puts("Please enter a new database key:");
      if (read_line_trimmed(key, kKeyBufferSize) == LineResult::EndOfInput) exit_on_end_of_input();
      // Length is checked before the character classes; each refusal wipes the buffer and asks
      // again.
      if (std::strlen(key) != 32) {
        con_puts("Invalid key length. Database key should contain exactly 32 characters.");
        sodium_memzero(key, kKeyBufferSize);
        continue;
      }
      if (key_classes_ok(key)) {
        for (int i = 0; i < 4; ++i) clearLastLine();
        return;
      }
      con_puts("Invalid key. Key must contain uppercase, lowercase, digits, and special characters.");
      sodium_memzero(key, kKeyBufferSize);
    }
  }
}

// Reads keyflag.txt. False when no salt line could be read. A verifier line that is short or not
// hexadecimal leaves `*verifier_ok` false: such a file verifies no key (only "delete" gets out).
bool read_keyflag(char (&salt)[256], unsigned char (&verifier)[crypto_hash_sha256_BYTES], bool* verifier_ok) {
  FILE* f = std::fopen(kKeyFile, "r");
  if (!f) return false;
  bool got_salt = std::fgets(salt, sizeof salt, f) != nullptr;
  if (got_salt) {
    salt[std::strcspn(salt, "\n")] = '\0';
    *verifier_ok = true;
    // The %02hhx conversions skip whitespace, so the line feed after the salt needs no separate
    // read; 32 bytes must follow it.
    for (std::size_t i = 0; i < sizeof verifier; ++i) {
      if (std::fscanf(f, "%02hhx", &verifier[i]) != 1) {
        *verifier_ok = false;
        break;
      }
    }
  }
  std::fclose(f);
  return got_salt;
}

void verify_key(char (&key)[kKeyBufferSize]) {
  char salt[256] = {};
  unsigned char stored[crypto_hash_sha256_BYTES] = {};
  bool verifier_ok = false;
  if (!read_keyflag(salt, stored, &verifier_ok)) {
    con_puts("Failed to read salt from file.");
    con_puts("Missing files. Program will abort and purge files for safety.");
    purge_everything();
    std::exit(1);
  }
  unsigned wrong = 0;
  for (;;) {
    con_puts("Please enter the database key:");
    if (read_line_trimmed(key, kKeyBufferSize) == LineResult::EndOfInput) exit_on_end_of_input();
    unsigned char computed[crypto_hash_sha256_BYTES];
    verifier_of(salt, key, computed);
    // With no valid verifier nothing matches; sodium_memcmp compares in constant time.
    bool match = verifier_ok && sodium_memcmp(computed, stored, sizeof stored) == 0;
    sodium_memzero(computed, sizeof computed);
    if (match) {
      clearLastLine();
      return;
    }
    con_puts("Wrong Key, delete database and reset gateway? [enter 'delete' to proceed or enter the correct key]");
    // The typed text is checked for "delete" only after it failed to match.
    if (std::strcmp(key, "delete") == 0) {
      purge_everything();
      con_puts("Stopping processes...");
      con_puts("Closing program...");
      std::exit(1);
    }
    sodium_memzero(key, kKeyBufferSize);
    // Waits grow with each wrong entry: 5, then 10, then 15 seconds.
    ++wrong;
    ::sleep(5 * wrong);
  }
}

}  // namespace

void purge_everything() {
  // Stores 0 through 10, the same eleven names opened at start-up.
  for (int k = 0; k <= 10; ++k) {
    std::string name = "kestrune_gateway_db" + std::to_string(k);
    delete_encrypted_db(nullptr, name.c_str());
  }
  bool key_removed = std::remove(kKeyFile) == 0;
  bool config_removed = std::remove("./config.txt") == 0;
  // Success is reported only when both files were removed; otherwise err_perror reports the
  // current errno.
  if (key_removed && config_removed) {
    con_puts("Files deleted successfully.");
  } else {
    err_perror("Error deleting the files");
  }
}

void obtain_database_key(char (&key)[kKeyBufferSize]) {
  // The salt is created only after the key is accepted, and it is 255 characters in a 256-byte
  // buffer.
  if (::access(kKeyFile, F_OK) != 0) {
    set_new_key(key);
    char salt[kSaltLength + 1];
    generate_random_string(salt, kSaltLength);
    unsigned char verifier[crypto_hash_sha256_BYTES];
    verifier_of(salt, key, verifier);
    write_keyflag(salt, verifier);
    return;
  }
  verify_key(key);
}
