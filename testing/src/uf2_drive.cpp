/*
 * Models the drive a UF2 bootloader mounts, as a private temporary folder holding an optional
 * INFO_UF2.TXT. The code under test writes firmware.uf2 into it, and the test reads that file back
 * and validates it with uf2::check_uf2. The folder is created in the constructor and removed with
 * everything in it by the destructor.
 */
#include "testing/uf2_drive.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace testing_support {

std::string Uf2Drive::default_info_text() {
    return "UF2 Bootloader v3.0\r\nModel: Raspberry Pi RP2\r\nBoard-ID: RPI-RP2\r\n";
}

Uf2Drive::Uf2Drive(std::string info_text) {
    // A fresh folder of our own, as mkdtemp would make it (Windows has no mkdtemp).
    std::random_device random;
    // A name that already exists only retries with a new random one; any filesystem error throws
    // at once, and so does a name clash still occurring at attempt 100.
    for (int attempt = 0; folder_.empty(); ++attempt) {
        auto candidate =
            std::filesystem::temp_directory_path() / ("orvane-uf2-" + std::to_string(random()));
        std::error_code error;
        if (std::filesystem::create_directory(candidate, error))
            folder_ = candidate;
        else if (error || attempt == 100)
            throw std::runtime_error("cannot create the UF2 drive folder");
    }
    // Empty text writes no info file at all.
    if (!info_text.empty()) {
        std::ofstream info(folder_ / "INFO_UF2.TXT", std::ios::binary);
        info << info_text;
    }
}

Uf2Drive::~Uf2Drive() {
    // Removal errors are collected and dropped, so destruction never throws from here.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string Uf2Drive::root() const { return folder_.string() + "/"; }

void Uf2Drive::refuse_writes() {
    std::error_code ignored;
    std::filesystem::remove(folder_ / "firmware.uf2", ignored);
    // A folder in place of firmware.uf2 makes opening that path for writing fail, and
    // firmware_file then reports no file; this create_directory throws if it cannot make the
    // folder.
    std::filesystem::create_directory(folder_ / "firmware.uf2");
}

std::optional<std::vector<std::uint8_t>> Uf2Drive::firmware_file() const {
    std::filesystem::path path = folder_ / "firmware.uf2";
    if (!std::filesystem::is_regular_file(path))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::expected<uf2::FlashImage, std::string> Uf2Drive::check_firmware() const {
    std::optional<std::vector<std::uint8_t>> file = firmware_file();
    if (!file)
        return std::unexpected("no firmware.uf2 on the drive");
    return uf2::check_uf2(*file);
}

} // namespace testing_support
