// A digest of a whole file, kept in a small file beside it ("<file>-digest",
// the hexadecimal BLAKE2b-512 of the file's bytes). A file changed behind its
// writer's back (a damaged disk, a cut or stray copy) is thereby found before
// anything reads what it holds.
#pragma once

#include <string>

enum class eDigestCheck { kMatches, kMissing, kDiffers };

// "<file>-digest".
std::string DigestPathFor(const std::string& file);
// The digest of the bytes of an open file, read from its start; false when
// the file cannot be read.
bool DigestOfFile(int fd, std::string& hex);
// The open file's bytes against the digest kept beside its path. A digest
// file that cannot be read or holds no digest counts as differing.
eDigestCheck CheckFileDigest(int fd, const std::string& file);
// Replaces the digest kept beside the file atomically.
bool SaveFileDigest(const std::string& file, const std::string& hex);
// Digests the file at its path and keeps the digest beside it; when that
// fails, the digest kept before is left as it was.
bool UpdateFileDigest(const std::string& file);
