// Temporary definitions until bring-up lands; each goes when its module does.
extern "C" {
void __early_init(void) {}
void __late_init(void) {}
void system_halt_hook(void) {}
}
