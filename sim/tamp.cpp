// TAMP model: only the backup registers carry state. They belong to the
// backup domain, so a system reset leaves them alone.
#include "tamp.h"

#include "pwr.h"

namespace sim {

namespace {

constexpr uint32_t kTampSize = 0x400;
constexpr uint32_t kBackupEnd = kTampBackupOffset + 4 * kTampBackupCount;

bool is_backup(uint32_t off) { return off >= kTampBackupOffset && off < kBackupEnd && off % 4 == 0; }
// Call only after is_backup(off) holds: below the first register the unsigned subtraction would
// wrap. Offset 0x17C, the last one accepted, gives (0x17C - 0x100) / 4 = 31.
int index_of(uint32_t off) { return int((off - kTampBackupOffset) / 4); }
bool valid_index(int n) { return n >= 0 && n < kTampBackupCount; }

}  // namespace

Tamp::Tamp(ModelContext& ctx, const Pwr* pwr) : WordPeripheral(ctx, "tamp", kTampBase, kTampSize), pwr_(pwr) {}

uint32_t Tamp::read_word(uint32_t off) { return is_backup(off) ? bkp_[index_of(off)] : 0; }

void Tamp::write_word(uint32_t off, uint32_t value) {
    if (!is_backup(off)) return;
    // Counted before the protection check, so writes_ includes the refused writes.
    ++writes_;
    if (!pwr_ || !pwr_->backup_writable()) {
        ++refused_;
        return;
    }
    bkp_[index_of(off)] = value;
}

void Tamp::reset(ResetKind kind) {
    // Other resets return before the counters too, so a test can read them across a system reset.
    if (kind != ResetKind::PowerOn) return;
    backup_domain_reset();
    writes_ = refused_ = 0;
}

// Leaves writes_ and refused_ alone, since they count from power-on and not from the last clear.
void Tamp::backup_domain_reset() {
    for (uint32_t& r : bkp_) r = 0;
}

uint32_t Tamp::backup(int n) const { return valid_index(n) ? bkp_[n] : 0; }

void Tamp::set_backup(int n, uint32_t value) {
    if (valid_index(n)) bkp_[n] = value;
}

}  // namespace sim
