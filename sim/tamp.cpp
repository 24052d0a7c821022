// TAMP model: only the backup registers carry state. They belong to the
// backup domain, so a system reset leaves them alone.
#include "tamp.h"

#include "machine.h"
#include "pwr.h"
#include "rcc.h"

namespace sim {

namespace {

constexpr uint32_t kTampSize = 0x400;
constexpr uint32_t kBackupEnd = kTampBackupOffset + 4 * kTampBackupCount;

class Tamp : public WordPeripheral {
public:
    explicit Tamp(ModelContext& ctx) : WordPeripheral(ctx, "tamp", kTampBase, kTampSize) {}

    uint32_t read_word(uint32_t off) override {
        if (!is_backup(off)) return 0;
        return bkp[index_of(off)];
    }

    void write_word(uint32_t off, uint32_t value) override {
        if (!is_backup(off)) return;
        ++writes;
        if (!pwr_backup_writable()) {
            ++refused;
            return;
        }
        bkp[index_of(off)] = value;
    }

    void reset(ResetKind kind) override {
        subscribe_once();
        if (kind != ResetKind::PowerOn) return;
        clear();
        writes = refused = 0;
    }

    void clear() {
        for (uint32_t& r : bkp) r = 0;
    }

    uint32_t bkp[kTampBackupCount] = {};
    uint32_t writes = 0, refused = 0;

private:
    static bool is_backup(uint32_t off) { return off >= kTampBackupOffset && off < kBackupEnd && off % 4 == 0; }
    static int index_of(uint32_t off) { return int((off - kTampBackupOffset) / 4); }

    // Not from the constructor: the RCC model's subscriber list may not be
    // constructed yet while the library's statics are.
    void subscribe_once() {
        if (subscribed) return;
        subscribed = true;
        rcc_on_backup_domain_reset([this] { clear(); });
    }
    bool subscribed = false;
};

Tamp g_tamp(machine());
Registration reg_tamp(&g_tamp);

bool valid_index(int n) { return n >= 0 && n < kTampBackupCount; }

}  // namespace

uint32_t tamp_backup(int n) { return valid_index(n) ? g_tamp.bkp[n] : 0; }

void tamp_set_backup(int n, uint32_t value) {
    if (valid_index(n)) g_tamp.bkp[n] = value;
}

uint32_t tamp_backup_writes() { return g_tamp.writes; }
uint32_t tamp_refused_writes() { return g_tamp.refused; }

}  // namespace sim
