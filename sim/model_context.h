// What a peripheral model may ask of whatever runs it.
//
// A model never reaches a global machine and never unwinds its caller: it
// is given one ModelContext at construction and does everything through it.
// The host runner (firmware compiled for the host) and the emulator runner
// (the chip binary under an instruction-level emulator) each implement this
// context their own way, so one set of models serves both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

using Time = uint64_t;  // virtual nanoseconds since the first power-on
constexpr Time kNever = UINT64_MAX;
constexpr Time ns(uint64_t n) { return n; }
constexpr Time us(uint64_t n) { return n * 1000ull; }
constexpr Time ms(uint64_t n) { return n * 1000000ull; }

enum class ResetKind { PowerOn, System };
enum class ResetCause { Power, Watchdog, Software, Pin };
const char* cause_name(ResetCause cause);

// Width of a bus access in bytes. Models answer 8- and 16-bit accesses as
// the chip does (see Peripheral::read/write).
enum class Width : uint8_t { Byte = 1, Half = 2, Word = 4 };

// One entry of the timeline: a name and key/value fields (values already
// formatted; `quoted` says whether a JSON writer quotes them).
struct Event {
    Time t;
    std::string name;
    struct Field {
        std::string key;
        std::string value;
        bool quoted;
    };
    std::vector<Field> fields;
    std::string get(const std::string& key) const;
};

// Why a model wants the current boot to end. The runner acts on the
// request once the access or event that made it has returned.
enum class StopKind {
    ResetRequest,   // SYSRESETREQ
    WatchdogReset,  // IWDG expiry
    PowerLoss,      // injected power loss
    Halt,           // the model saw something the chip would not survive
};

class ModelContext {
public:
    virtual ~ModelContext() = default;
    virtual Time now() const = 0;
    // The CPU is stalled for dt (flash busy): time passes and other models
    // act, but no instruction runs and no interrupt is taken.
    virtual void stall(Time dt) = 0;
    // A flash erase or program keeps the bank busy for dt from now. A runner
    // that tells code in SRAM from code in flash lets SRAM code run meanwhile
    // and stalls the first fetch from flash; one that cannot stalls the CPU
    // for the whole operation, as here.
    virtual void flash_operation(Time dt) { stall(dt); }
    // Drives a level-sensitive NVIC line (IRQ number, not exception number).
    virtual void set_irq(int irq, bool level) = 0;
    virtual void record(const std::string& name, std::vector<Event::Field> fields = {}) = 0;
    virtual void request_stop(StopKind kind, const std::string& reason = {}) = 0;
    // A memory range changed behind the CPU (flash erase or program), so a
    // runner that caches decoded code or mirrors memory brings it up to date.
    virtual void memory_changed(uint32_t addr, uint32_t len) = 0;
};

}  // namespace sim
