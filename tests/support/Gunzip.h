// An independent reading of a gzip file for tests: zlib over the whole
// buffer, which must hold exactly one member.
#pragma once

#include <zlib.h>

#include <string>
#include <vector>

namespace testsupport {

inline bool Gunzip(const std::string& gz, std::string& out) {
    out.clear();
    z_stream z{};
    if (inflateInit2(&z, 31) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    std::vector<char> piece(1 << 16);
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(piece.data());
        z.avail_out = static_cast<uInt>(piece.size());
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(piece.data(), piece.size() - z.avail_out);
    } while (rc == Z_OK);
    const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole;
}

}  // namespace testsupport
