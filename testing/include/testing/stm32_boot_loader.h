// The voice processor's built-in STM32 USART boot loader, byte for byte as ST documents it in
// its application note AN3155: the 0x7F sync, commands sent as a byte and its complement, XOR
// checksums over addresses, counts, data and page lists, ACK 0x79 and NACK 0x1F. Behind it sits
// a FlashModel, and every command is recorded, so tests can check both what the host sent and
// what ended up in flash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/flash_model.h"
#include "testing/serial_peer.h"

namespace testing_support {

namespace boot_loader {
constexpr std::uint8_t SYNC = 0x7F;
constexpr std::uint8_t ACK = 0x79;
constexpr std::uint8_t NACK = 0x1F;

constexpr std::uint8_t GET = 0x00;
constexpr std::uint8_t GET_VERSION = 0x01;
constexpr std::uint8_t GET_ID = 0x02;
constexpr std::uint8_t READ_MEMORY = 0x11;
constexpr std::uint8_t GO = 0x21;
constexpr std::uint8_t WRITE_MEMORY = 0x31;
constexpr std::uint8_t ERASE = 0x43;
constexpr std::uint8_t EXTENDED_ERASE = 0x44;
} // namespace boot_loader

// The answers that faults can hit.
enum class BootStep {
    Sync,      // the ACK to 0x7F
    Command,   // the ACK to a command and its complement
    Address,   // the ACK to an address and its checksum (Read Memory, Go, Write Memory)
    Data,      // the ACK after Write Memory's data and checksum
    Erase,     // the ACK after an erase's page list (or special code) and checksum
    ReadCount, // the ACK to Read Memory's byte count and its complement
};

struct BootLoaderConfig {
    // Answer to Get ID: 0x450, a part with 128 KiB erase pages.
    std::uint16_t product_id = 0x450;
    // Boot-loader protocol version, as Get and Get Version report it (0x31 is 3.1).
    std::uint8_t version = 0x31;
    // The erase command that Get lists: 0x44 (Extended Erase) or 0x43 (Erase). A boot loader
    // offers one of them; the other is refused with NACK.
    std::uint8_t erase_command = boot_loader::EXTENDED_ERASE;
    // How long the final ACK of an erase takes, per erased page.
    support::Duration erase_time_per_page{};
};

struct BootOperation {
    enum class Kind {
        Sync,
        Get,
        GetVersion,
        GetId,
        ReadMemory,
        Go,
        WriteMemory,
        Erase,          // pages listed in `pages`
        GlobalErase,    // 0xFF (Erase) or 0xFFFF (Extended Erase)
        UnknownCommand, // anything else, also a command whose complement was wrong
    };

    Kind kind;
    std::uint8_t command = 0;
    // Whether the boot loader's last answer to it was ACK.
    bool acknowledged = false;
    std::uint32_t address = 0;
    std::size_t length = 0;
    std::vector<std::uint16_t> pages{};
    // Why it was refused (empty when acknowledged), e.g. "bad checksum".
    std::string refusal{};
};

class Stm32BootLoader final : public SerialPeer {
public:
    explicit Stm32BootLoader(FlashModel& flash, BootLoaderConfig config = {});

    void receive(std::span<const std::uint8_t> bytes) override;

    FaultPlan<BootStep>& faults() { return faults_; }
    const std::vector<BootOperation>& operations() const { return operations_; }
    bool synchronised() const { return state_ != State::Unsynchronised; }
    // The address of an acknowledged Go; the boot loader stops answering after it.
    std::optional<std::uint32_t> jumped_to() const { return jumped_to_; }

private:
    enum class State {
        Unsynchronised,
        Command,
        Complement,
        Address,
        ReadCount,
        WriteData,
        EraseList,
        ExtendedEraseList,
        Stopped,
    };

    void step(std::uint8_t byte);
    void on_command(std::uint8_t command);
    void on_address();
    void on_read_count();
    void on_write_data();
    void on_erase_list();
    void on_extended_erase_list();
    void erase_pages();
    // Records the current operation as refused, answers NACK and waits for a command.
    void refuse(std::string reason);
    // Answers `bytes` with `fault` applied. A fault that abandons the exchange records the
    // operation as refused; otherwise the operation is recorded as acknowledged when `final`.
    // Returns whether the exchange goes on.
    bool reply(std::span<const std::uint8_t> bytes, const std::optional<Fault>& fault, bool final,
               support::Duration delay = {});
    void finish(bool acknowledged);

    FlashModel& flash_;
    BootLoaderConfig config_;
    FaultPlan<BootStep> faults_;
    std::vector<BootOperation> operations_;
    State state_ = State::Unsynchronised;
    std::uint8_t command_ = 0;
    std::vector<std::uint8_t> field_;
    BootOperation current_{BootOperation::Kind::Sync};
    std::optional<std::uint32_t> jumped_to_;
};

} // namespace testing_support
