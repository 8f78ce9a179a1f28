/*
 * Checks how trellis::query_registry_color_scheme maps the current user's
 * trellis::APPS_USE_LIGHT_THEME value to a ColorScheme. The fixture opens or creates the
 * Personalize key and saves any existing value's type and raw bytes before each test. It writes
 * them back afterwards, or deletes the value if none existed. Each test writes a value with set()
 * or deletes it with remove(), then queries.
 */
#include <gtest/gtest.h>

#include <windows.h>
// wingdi.h's TRANSPARENT would shadow the runtime's colour of that name.
#undef TRANSPARENT

#include <optional>
#include <vector>

#include "trellis/backends/color_scheme_registry.h"

namespace {

using trellis::ColorScheme;

// The current user's Personalize key, written by the test and put back as it was afterwards.
class PersonalizeKey : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, trellis::PERSONALIZE_KEY, 0, nullptr, 0,
                                  KEY_READ | KEY_WRITE, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
        DWORD type = 0;
        DWORD size = 0;
        // A null buffer asks only for the size and whether the value exists; the second call reads
        // that many bytes.
        if (RegQueryValueExW(key_, trellis::APPS_USE_LIGHT_THEME, nullptr, &type, nullptr, &size) ==
            ERROR_SUCCESS) {
            saved_.emplace(size);
            RegQueryValueExW(key_, trellis::APPS_USE_LIGHT_THEME, nullptr, &saved_type_,
                             saved_->data(), &size);
        }
    }
    void TearDown() override {
        // Put back with its original type, so a REG_DWORD stays a REG_DWORD.
        if (saved_)
            RegSetValueExW(key_, trellis::APPS_USE_LIGHT_THEME, 0, saved_type_, saved_->data(),
                           static_cast<DWORD>(saved_->size()));
        else
            RegDeleteValueW(key_, trellis::APPS_USE_LIGHT_THEME);
        RegCloseKey(key_);
    }

    void set(DWORD type, const void* data, DWORD size) {
        ASSERT_EQ(RegSetValueExW(key_, trellis::APPS_USE_LIGHT_THEME, 0, type,
                                 static_cast<const BYTE*>(data), size),
                  ERROR_SUCCESS);
    }
    void remove() { RegDeleteValueW(key_, trellis::APPS_USE_LIGHT_THEME); }

private:
    HKEY key_ = nullptr;
    std::optional<std::vector<BYTE>> saved_;
    DWORD saved_type_ = 0;
};

TEST_F(PersonalizeKey, TheAppsValueGivesTheScheme) {
    struct Case {
        const char* what;
        DWORD type;
        std::vector<BYTE> data;
        ColorScheme expected;
    };
    // Data bytes are little-endian, so {1, 0, 0, 0} is the DWORD 1; only a four-byte REG_DWORD of
    // 0 or 1 names a scheme.
    const Case cases[] = {
        {"0 is dark", REG_DWORD, {0, 0, 0, 0}, ColorScheme::Dark},
        {"1 is light", REG_DWORD, {1, 0, 0, 0}, ColorScheme::Light},
        {"another number says nothing", REG_DWORD, {2, 0, 0, 0}, ColorScheme::Unknown},
        {"a number stored as text is not read", REG_SZ, {'0', 0, 0, 0}, ColorScheme::Unknown},
        {"nor one of 64 bits", REG_QWORD, {0, 0, 0, 0, 0, 0, 0, 0}, ColorScheme::Unknown},
        {"nor a short one", REG_BINARY, {0}, ColorScheme::Unknown},
    };
    // Each case overwrites the same value, so the cases do not depend on their order.
    for (const Case& c : cases) {
        set(c.type, c.data.data(), static_cast<DWORD>(c.data.size()));
        EXPECT_EQ(trellis::query_registry_color_scheme(), c.expected) << c.what;
    }
}

TEST_F(PersonalizeKey, NoValueSaysNothing) {
    // The result is ignored; the value may already be absent.
    remove();
    EXPECT_EQ(trellis::query_registry_color_scheme(), ColorScheme::Unknown);
}

} // namespace
