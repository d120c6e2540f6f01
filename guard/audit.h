#pragma once
// Hash-chained audit files: two per tunnel, one per direction, plain text in the working
// directory.
//   incoming: <DEST_IP>_<LOCAL_IP>_Incoming_Data   (every verified message from the other gateway)
//   outgoing: <LOCAL_IP>_<DEST_IP>_Outgoing_Data   (every data and turn message sent)
//
// One record per message, four lines, each ending in a line feed:
//   block_<N>:
//   -genesis                  (block 1) | <hash line of the previous record>
//   <FNV-1a 64 of the message's ChaCha20-Poly1305 ciphertext, tag included, unsigned decimal>
//   -block_end: <N>
// N is the last record's number plus 1; after 2000000 numbering goes on at 2 (not 1). An empty
// file starts at 1.
//
// Each append reads the file backwards only as far as the start of its last record. Between
// appends the last record of each file and a descriptor on it are kept; they are used only while
// the path still names the same file (device, inode) at the size this process left it, so a file
// removed, replaced, truncated or appended to by anyone else is read afresh.
//
// None of these return a result: the message processing that calls them goes on whatever
// happens here. Failures are reported on standard error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "guard/fnv1a.h"

constexpr int32_t kAuditBlockWrap = 2000000;


// Appends one record for the given ciphertext to the named file. A missing file is reported and
// created empty, and the triggering message stays unrecorded. A damaged file (no usable
// "-block_end: " line, or no hash before it) is renamed to "<name>.damaged-<unix seconds>" and a
// new chain is started with this message as block 1.
void handleDataBlockchain(const std::string& path, const uint8_t* data, std::size_t size);
void handleIncomingDataBlockchain(std::string_view destination, std::string_view local, const uint8_t* data,
                                  std::size_t size);
void handleOutgoingDataBlockchain(std::string_view local, std::string_view destination, const uint8_t* data,
                                  std::size_t size);

// Coalesces appends. While an AuditBatch is alive (on the loop thread; nested batches join the
// outer one), the records of each file are made exactly as one append at a time would make them
// (numbered and chained in call order) but kept in memory after the first append of the batch has
// checked the file; when the outermost batch ends, each file gets its records in one write. The
// files' contents after the batch are byte for byte what separate appends would have left.
class AuditBatch {
 public:
  AuditBatch();
  ~AuditBatch();
  AuditBatch(const AuditBatch&) = delete;
  AuditBatch& operator=(const AuditBatch&) = delete;
};

// Makes sure the file exists (created empty if not), saying which on the console.
void checkAndCreateFile(const std::string& path);
