// The browser opener: started without a shell, the address as one argument.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/Browser.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fake xdg-open first on PATH that writes its argument count and each
// argument, NUL-terminated, then a marker file once done.
class FakeOpener : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/browser-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::string script = dir_ + "/xdg-open";
        std::ofstream out(script);
        out << "#!/bin/sh\n"
            << "printf '%s\\0' \"$#\" \"$@\" > '" << dir_ << "/args.tmp'\n"
            << "mv '" << dir_ << "/args.tmp' '" << dir_ << "/args'\n";
        out.close();
        chmod(script.c_str(), 0755);
        const char* path = getenv("PATH");
        oldPath_ = path ? path : "";
        setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", oldPath_.c_str(), 1);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // The marker shows up once the child ran; poll for it (the opener is
    // never waited for by OpenUrlInBrowser itself).
    std::string WaitForArgs() {
        std::string path = dir_ + "/args";
        for (int i = 0; i < 1000 && access(path.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ReadAll(path);
    }
    std::string dir_;
    std::string oldPath_;
};

TEST_F(FakeOpener, AddressIsOneArgumentNeverShellText) {
    const std::string url = "https://127.0.0.1/a b;$(touch " + dir_ + "/ran) `id` &c='d'|x";
    ASSERT_TRUE(platform::OpenUrlInBrowser(url));
    std::string expected = std::string("1") + '\0' + url + '\0';
    EXPECT_EQ(WaitForArgs(), expected);
    EXPECT_NE(access((dir_ + "/ran").c_str(), F_OK), 0);
}

TEST_F(FakeOpener, OnlyHttpsAddresses) {
    for (const char* url : {"http://127.0.0.1/", "file:///etc/passwd", "-help", "", "HTTPS://x", " https://x"})
        EXPECT_FALSE(platform::OpenUrlInBrowser(url)) << url;
    EXPECT_NE(access((dir_ + "/args").c_str(), F_OK), 0);
}

TEST(UrlOpener, TestFunctionReplacesTheProgram) {
    std::string seen;
    platform::SetUrlOpenerForTesting([&](const std::string& url) {
        seen = url;
        return true;
    });
    EXPECT_TRUE(platform::OpenUrlInBrowser("https://127.0.0.1:1/x"));
    EXPECT_FALSE(platform::OpenUrlInBrowser("ftp://127.0.0.1/x"));
    platform::SetUrlOpenerForTesting({});
    EXPECT_EQ(seen, "https://127.0.0.1:1/x");
}

}  // namespace
