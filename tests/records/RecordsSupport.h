// Helpers of the record tests: a device provider that answers from a table
// and counts its calls, and conversions for readable comparisons.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/Utils.h"
#include "records/BackupProfile.h"
#include "records/DeviceProvider.h"

namespace recordstest {

// Paths below a prefix lie on its device; other paths on none.
class FakeDevices final : public IDeviceProvider {
public:
    FakeDevices() { SetDeviceProvider(this); }
    ~FakeDevices() override { SetDeviceProvider(nullptr); }
    FakeDevices(const FakeDevices&) = delete;
    FakeDevices& operator=(const FakeDevices&) = delete;

    void Add(std::string prefix, DEVICEVOLUME volume) { m_devices.emplace_back(std::move(prefix), std::move(volume)); }

    bool GetDeviceVolumeForPath(const std::string& path, DEVICEVOLUME& out) const override {
        m_asked.push_back(path);
        for (const auto& [prefix, volume] : m_devices) {
            if (path.rfind(prefix, 0) == 0) {
                out = volume;
                return true;
            }
        }
        return false;
    }

    const std::vector<std::string>& asked() const { return m_asked; }
    void ForgetAsked() { m_asked.clear(); }

private:
    std::vector<std::pair<std::string, DEVICEVOLUME>> m_devices;
    mutable std::vector<std::string> m_asked;
};

inline std::string Utf8(const std::u16string& text) { return UnicodeToUTF8(text); }
inline std::u16string Wide(const std::string& text) { return UTF8ToUnicode(text); }

inline std::string Configuration(const BACKUPPROFILE& p) {
    std::u16string out;
    SerializeConfiguration(p, out);
    return Utf8(out);
}

inline std::string Status(const BACKUPPROFILE& p) {
    std::u16string out;
    SerializeStatus(p, out);
    return Utf8(out);
}

}  // namespace recordstest

// Failure messages show a record as its two JSON texts.
inline void PrintTo(const BACKUPPROFILE& p, std::ostream* os) {
    *os << recordstest::Configuration(p) << "\n" << recordstest::Status(p);
}
