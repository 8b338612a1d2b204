// Test helper: the bytes of one gzip member.
#ifndef SORIX_TESTS_GUNZIP_H_
#define SORIX_TESTS_GUNZIP_H_

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace sorix::testing {

// Inflates exactly one gzip member that must fill all of `gz`.
inline std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  int rc = Z_OK;
  char buf[16384];
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "not one whole gzip member";
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&zs);
  return out;
}

}  // namespace sorix::testing

#endif  // SORIX_TESTS_GUNZIP_H_
