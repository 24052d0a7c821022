// The modelled core delivering interrupts to the firmware's own vector
// table, and the boot runner around the firmware's reset entry.
#include <gtest/gtest.h>

#include "arch.h"
#include "machine.h"

TEST(SimCore, PowerOnBootRunsTheFirmwareResetEntry) {
    auto& m = sim::machine();
    m.power_on_fresh();
    sim::BootEnd end = m.boot(sim::ResetCause::Power, sim::ms(5));
    EXPECT_NE(end.kind, sim::BootEnd::Returned);
    ASSERT_FALSE(m.timeline.empty());
    EXPECT_EQ(m.timeline.front().name, "boot");
    EXPECT_EQ(m.timeline.front().get("cause"), "power");
}

TEST(SimCore, RunEndsAtItsTimeLimit) {
    auto& m = sim::machine();
    m.power_on_fresh();
    sim::BootEnd end = m.run([] { for (;;) arch::reg_read(0x40000000); }, sim::us(100));
    EXPECT_EQ(end.kind, sim::BootEnd::TimeLimit);
    EXPECT_EQ(end.t, sim::us(100));
}
