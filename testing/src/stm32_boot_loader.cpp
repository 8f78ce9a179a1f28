/*
 * Simulates the STM32 boot loader's serial protocol over a FlashModel, one byte at a time. A sync
 * byte unlocks command mode, and each command byte must be followed by its complement. A command
 * then answers at once or collects a fixed-shape field (address, count, data or page list),
 * checked by XOR. Each finished or refused exchange is recorded as a BootOperation. Faults
 * injected per step can withhold, garble or delay the answer. After Go the session stops and
 * ignores further bytes.
 */
#include "testing/stm32_boot_loader.h"

#include <numeric>

namespace testing_support {
namespace {

using namespace boot_loader;

// Extended Erase codes from 0xFFF0 up are special erases instead of a page count.
constexpr std::uint16_t FIRST_SPECIAL_ERASE = 0xFFF0;
constexpr std::uint16_t GLOBAL_ERASE = 0xFFFF;
constexpr std::uint8_t LEGACY_GLOBAL_ERASE = 0xFF;

// XOR checksum; an empty span gives 0.
std::uint8_t xor_of(std::span<const std::uint8_t> bytes) {
    return std::accumulate(bytes.begin(), bytes.end(), std::uint8_t{0},
                           [](std::uint8_t a, std::uint8_t b) { return std::uint8_t(a ^ b); });
}

// Faults under which the operation counts as not carried out: data is not programmed and pages are
// not erased.
bool abandons(const std::optional<Fault>& fault) {
    return fault && (fault->kind == Fault::Kind::Nack || fault->kind == Fault::Kind::Silence ||
                     fault->kind == Fault::Kind::Disconnect);
}

} // namespace

Stm32BootLoader::Stm32BootLoader(FlashModel& flash, BootLoaderConfig config)
    : flash_(flash), config_(config) {}

// Once a Disconnect fault fires, the rest of this buffer and every later byte are dropped.
void Stm32BootLoader::receive(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t byte : bytes) {
        if (disconnected_)
            return;
        step(byte);
    }
}

void Stm32BootLoader::step(std::uint8_t byte) {
    switch (state_) {
    case State::Unsynchronised:
        // Until the host has sent 0x7F the boot loader is still measuring the baud rate and
        // takes nothing else for a byte.
        if (byte == SYNC) {
            current_ = BootOperation{BootOperation::Kind::Sync, SYNC};
            if (reply(std::span<const std::uint8_t>(&ACK, 1), faults_.next(BootStep::Sync), true))
                state_ = State::Command;
        }
        return;
    case State::Stopped:
        return;
    case State::Command:
        // Any byte is taken as the command; it is checked only against the complement that
        // follows.
        command_ = byte;
        state_ = State::Complement;
        return;
    case State::Complement:
        // For example, command 0x11 must be followed by 0xEE.
        if (byte != std::uint8_t(command_ ^ 0xFF)) {
            current_ = BootOperation{BootOperation::Kind::UnknownCommand, command_};
            refuse("bad complement");
            return;
        }
        on_command(command_);
        return;
    default:
        break;
    }

    // The remaining states gather bytes in field_ until their length is known.
    field_.push_back(byte);
    switch (state_) {
    case State::Address:
        // Four address bytes followed by their XOR.
        if (field_.size() == 5)
            on_address();
        return;
    case State::ReadCount:
        // N and its complement, where N + 1 bytes will be read.
        if (field_.size() == 2)
            on_read_count();
        return;
    case State::WriteData:
        // field_[0] is N, followed by N + 1 data bytes and a checksum: N = 3 needs 6 bytes.
        if (field_.size() == 1u + (field_[0] + 1u) + 1u)
            on_write_data();
        return;
    case State::EraseList: {
        // The legacy global code takes one more byte. Otherwise N is followed by N + 1 page
        // numbers and a checksum: N = 1 needs 4 bytes.
        std::size_t needed = field_[0] == LEGACY_GLOBAL_ERASE ? 2u : 1u + (field_[0] + 1u) + 1u;
        if (field_.size() == needed)
            on_erase_list();
        return;
    }
    case State::ExtendedEraseList: {
        if (field_.size() < 2)
            return;
        std::uint16_t count = std::uint16_t((field_[0] << 8) | field_[1]);
        // Special codes take the two count bytes plus a checksum. A count of 2 means three pages
        // of two bytes each: 2 + 6 + 1 = 9 bytes.
        std::size_t needed = count >= FIRST_SPECIAL_ERASE ? 3u : 2u + 2u * (count + 1u) + 1u;
        if (field_.size() == needed)
            on_extended_erase_list();
        return;
    }
    default:
        return;
    }
}

void Stm32BootLoader::on_command(std::uint8_t command) {
    using Kind = BootOperation::Kind;
    field_.clear();
    // The Command fault is drawn before the command is identified, so an unsupported command still
    // uses one up.
    std::optional<Fault> fault = faults_.next(BootStep::Command);
    switch (command) {
    case GET: {
        current_ = BootOperation{Kind::Get, command};
        std::vector<std::uint8_t> supported{
            GET, GET_VERSION, GET_ID, READ_MEMORY, GO, WRITE_MEMORY, config_.erase_command};
        // ACK, the number of listed codes, the version, the codes, then ACK.
        std::vector<std::uint8_t> bytes{ACK, std::uint8_t(supported.size()), config_.version};
        bytes.insert(bytes.end(), supported.begin(), supported.end());
        bytes.push_back(ACK);
        reply(bytes, fault, true);
        return;
    }
    case GET_VERSION: {
        current_ = BootOperation{Kind::GetVersion, command};
        // The two option bytes are kept for compatibility and are always zero.
        std::uint8_t bytes[] = {ACK, config_.version, 0x00, 0x00, ACK};
        reply(bytes, fault, true);
        return;
    }
    case GET_ID: {
        current_ = BootOperation{Kind::GetId, command};
        // A length byte of 0x01, then the product id high byte first.
        std::uint8_t bytes[] = {ACK, 0x01, std::uint8_t(config_.product_id >> 8),
                                std::uint8_t(config_.product_id & 0xFF), ACK};
        reply(bytes, fault, true);
        return;
    }
    case READ_MEMORY:
    case GO:
    case WRITE_MEMORY:
        current_ = BootOperation{command == READ_MEMORY ? Kind::ReadMemory
                                 : command == GO        ? Kind::Go
                                                        : Kind::WriteMemory,
                                 command};
        // Not final: the operation stays open until its address arrives.
        if (reply(std::span<const std::uint8_t>(&ACK, 1), fault, false))
            state_ = State::Address;
        return;
    default:
        break;
    }
    // Only the configured erase command is taken, and only if it is one of the two erase codes.
    if (command == config_.erase_command && (command == ERASE || command == EXTENDED_ERASE)) {
        current_ = BootOperation{Kind::Erase, command};
        if (reply(std::span<const std::uint8_t>(&ACK, 1), fault, false))
            state_ = command == ERASE ? State::EraseList : State::ExtendedEraseList;
        return;
    }
    current_ = BootOperation{Kind::UnknownCommand, command};
    refuse("unsupported command");
}

void Stm32BootLoader::on_address() {
    std::span<const std::uint8_t> field(field_);
    // The first four bytes are a big-endian address; the fifth is their XOR.
    if (xor_of(field.first(4)) != field[4]) {
        refuse("bad address checksum");
        return;
    }
    current_.address = (std::uint32_t{field[0]} << 24) | (std::uint32_t{field[1]} << 16) |
                       (std::uint32_t{field[2]} << 8) | field[3];
    field_.clear();
    // Only the first byte is checked here; reads and writes check their full length later.
    if (!FlashModel::contains(current_.address, 1)) {
        refuse("address outside flash");
        return;
    }
    std::optional<Fault> fault = faults_.next(BootStep::Address);
    switch (current_.kind) {
    case BootOperation::Kind::ReadMemory:
        if (reply(std::span<const std::uint8_t>(&ACK, 1), fault, false))
            state_ = State::ReadCount;
        return;
    case BootOperation::Kind::WriteMemory:
        if (reply(std::span<const std::uint8_t>(&ACK, 1), fault, false))
            state_ = State::WriteData;
        return;
    default: // Go
        // Go is final: the address is recorded and the session stops for good.
        if (reply(std::span<const std::uint8_t>(&ACK, 1), fault, true)) {
            jumped_to_ = current_.address;
            state_ = State::Stopped;
        }
        return;
    }
}

void Stm32BootLoader::on_read_count() {
    if (field_[1] != std::uint8_t(field_[0] ^ 0xFF)) {
        refuse("bad count complement");
        return;
    }
    // A count byte of N reads N + 1 bytes, so 0xFF reads 256.
    current_.length = field_[0] + 1u;
    field_.clear();
    if (!FlashModel::contains(current_.address, current_.length)) {
        refuse("read outside flash");
        return;
    }
    std::vector<std::uint8_t> bytes{ACK};
    std::span<const std::uint8_t> data = flash_.read(current_.address, current_.length);
    bytes.insert(bytes.end(), data.begin(), data.end());
    reply(bytes, faults_.next(BootStep::ReadCount), true);
}

void Stm32BootLoader::on_write_data() {
    std::span<const std::uint8_t> field(field_);
    std::size_t count = field[0] + 1u;
    current_.length = count;
    // The checksum covers the count byte and the data, that is count + 1 bytes.
    if (xor_of(field.first(count + 1)) != field.back()) {
        refuse("bad data checksum");
        return;
    }
    if (!FlashModel::contains(current_.address, count)) {
        refuse("write outside flash");
        return;
    }
    std::optional<Fault> fault = faults_.next(BootStep::Data);
    // A write that the fault answers with NACK or silence never reaches the flash.
    if (!abandons(fault) && !flash_.program(current_.address, field.subspan(1, count))) {
        refuse("write into flash that is not erased");
        return;
    }
    reply(std::span<const std::uint8_t>(&ACK, 1), fault, true);
}

void Stm32BootLoader::on_erase_list() {
    std::span<const std::uint8_t> field(field_);
    if (field[0] == LEGACY_GLOBAL_ERASE) {
        current_.kind = BootOperation::Kind::GlobalErase;
        if (field[1] != 0x00) {
            refuse("bad checksum");
            return;
        }
        for (unsigned page = 0; page < FlashModel::PAGE_COUNT; ++page)
            current_.pages.push_back(std::uint16_t(page));
    } else {
        // The checksum covers the count and every page number.
        if (xor_of(field.first(field.size() - 1)) != field.back()) {
            refuse("bad checksum");
            return;
        }
        for (std::uint8_t page : field.subspan(1, field[0] + 1u))
            current_.pages.push_back(page);
    }
    erase_pages();
}

void Stm32BootLoader::on_extended_erase_list() {
    std::span<const std::uint8_t> field(field_);
    std::uint16_t count = std::uint16_t((field[0] << 8) | field[1]);
    if (xor_of(field.first(field.size() - 1)) != field.back()) {
        refuse("bad checksum");
        return;
    }
    if (count >= FIRST_SPECIAL_ERASE) {
        if (count != GLOBAL_ERASE) {
            // Bank erases (0xFFFE, 0xFFFD) belong to dual-bank parts; the rest are reserved.
            refuse("special erase not offered");
            return;
        }
        current_.kind = BootOperation::Kind::GlobalErase;
        for (unsigned page = 0; page < FlashModel::PAGE_COUNT; ++page)
            current_.pages.push_back(std::uint16_t(page));
    } else {
        // Big-endian page pairs lie between the two count bytes and the final checksum.
        for (std::size_t i = 2; i + 1 < field.size(); i += 2)
            current_.pages.push_back(std::uint16_t((field[i] << 8) | field[i + 1]));
    }
    erase_pages();
}

// Erases the pages of the current operation, all within flash or none, and acknowledges after
// the time the erase takes.
void Stm32BootLoader::erase_pages() {
    // Every page is checked before any is erased, so a bad list leaves flash untouched.
    for (std::uint16_t page : current_.pages)
        if (page >= FlashModel::PAGE_COUNT) {
            refuse("page outside flash");
            return;
        }
    std::optional<Fault> fault = faults_.next(BootStep::Erase);
    if (!abandons(fault))
        for (std::uint16_t page : current_.pages)
            flash_.erase_page(page);
    // The ACK is delayed by the per-page time times the page count: 3 pages at 20 ms is 60 ms.
    reply(std::span<const std::uint8_t>(&ACK, 1), fault, true,
          config_.erase_time_per_page * static_cast<long>(current_.pages.size()));
}

void Stm32BootLoader::refuse(std::string reason) {
    current_.refusal = std::move(reason);
    // The NACK is sent directly, so injected faults cannot change a refusal.
    output_.send(NACK);
    finish(false);
}

bool Stm32BootLoader::reply(std::span<const std::uint8_t> bytes, const std::optional<Fault>& fault,
                            bool final, support::Duration delay) {
    // A withheld answer closes the operation as refused. With final set, a successful answer
    // closes it as acknowledged; without it, the operation stays open for its next field.
    if (!answer(bytes, fault, delay)) {
        current_.refusal = "injected fault";
        finish(false);
        return false;
    }
    if (final)
        finish(true);
    return true;
}

void Stm32BootLoader::finish(bool acknowledged) {
    current_.acknowledged = acknowledged;
    operations_.push_back(current_);
    field_.clear();
    if (current_.kind == BootOperation::Kind::Sync) {
        // A failed sync returns to Unsynchronised to wait for another sync byte. Every other
        // operation goes back to Command, unless Go has stopped the session.
        if (!acknowledged)
            state_ = State::Unsynchronised;
        return;
    }
    if (state_ != State::Stopped)
        state_ = State::Command;
}

} // namespace testing_support
