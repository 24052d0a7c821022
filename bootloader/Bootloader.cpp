#include "arch.h"

int main() {
    for (;;) arch::wfi();
}
