// The firmware's register map of the STM32G4 (category 4: G491/G4A1) and
// its Cortex-M4 core: absolute register addresses, bit fields and the
// interrupt numbers the firmware touches, under the reference manual's
// names (RM0440; the core's from the ARMv7-M manual). Nothing else.
//
// Conventions:
// - <PERIPH>_<REG> is the absolute address of a register, for
//   arch::reg_read/reg_write. Where a driver works on any instance of a
//   peripheral (GPIO, USART) the register is an offset from the instance's
//   base: GPIO_<REG> and USART_<REG> (the manual's generic names), with
//   the instance base as <INSTANCE>_BASE.
// - <PERIPH>_<REG>_<BIT> is a one-bit mask; a field of several bits has
//   <...>_<FIELD>_Pos (its lowest bit) and <...>_<FIELD>_Msk (the field in
//   place); <...>_<FIELD>_<VALUE> is one encoding of a field, in place.
// - Configuration values (what a module chooses to write) stay with their
//   module; only what the chip defines is here.
#pragma once

#include <cstdint>

namespace stm32g4 {

// ------------------------------------------------------------------ TIM2
// 32-bit general-purpose timer, the system timer.
constexpr uint32_t TIM2_BASE = 0x40000000;
constexpr uint32_t TIM2_CR1 = TIM2_BASE + 0x00;    // control 1
constexpr uint32_t TIM2_CR2 = TIM2_BASE + 0x04;    // control 2
constexpr uint32_t TIM2_DIER = TIM2_BASE + 0x0C;   // DMA/interrupt enable
constexpr uint32_t TIM2_SR = TIM2_BASE + 0x10;     // status, rc_w0
constexpr uint32_t TIM2_EGR = TIM2_BASE + 0x14;    // event generation
constexpr uint32_t TIM2_CCMR1 = TIM2_BASE + 0x18;  // capture/compare mode 1
constexpr uint32_t TIM2_CNT = TIM2_BASE + 0x24;    // counter, 32 bits
constexpr uint32_t TIM2_PSC = TIM2_BASE + 0x28;    // prescaler: f_cnt = f_tim / (PSC + 1)
constexpr uint32_t TIM2_ARR = TIM2_BASE + 0x2C;    // auto-reload
constexpr uint32_t TIM2_CCR1 = TIM2_BASE + 0x34;   // compare 1
constexpr uint32_t TIM2_CR1_CEN = 1u << 0;         // counter enable
constexpr uint32_t TIM2_DIER_CC1IE = 1u << 1;      // compare 1 interrupt enable
constexpr uint32_t TIM2_SR_CC1IF = 1u << 1;        // compare 1 matched
constexpr uint32_t TIM2_EGR_UG = 1u << 0;          // update: reloads PSC, clears CNT

// ------------------------------------------------------------------ TAMP
// Backup registers of the RTC domain: TAMP_BKPxR at TAMP_BKP0R + 4x.
constexpr uint32_t TAMP_BASE = 0x40002400;
constexpr uint32_t TAMP_BKP0R = TAMP_BASE + 0x100;

// ------------------------------------------------------------------ IWDG
// Independent watchdog: no clock enable, runs on LSI.
constexpr uint32_t IWDG_BASE = 0x40003000;
constexpr uint32_t IWDG_KR = IWDG_BASE + 0x00;   // key
constexpr uint32_t IWDG_PR = IWDG_BASE + 0x04;   // prescaler
constexpr uint32_t IWDG_RLR = IWDG_BASE + 0x08;  // reload value, 12 bits
constexpr uint32_t IWDG_KEY_UNLOCK = 0x5555;     // IWDG_KR: PR/RLR/WINR writable
constexpr uint32_t IWDG_KEY_START = 0xCCCC;      // IWDG_KR: start (cannot be stopped)
constexpr uint32_t IWDG_KEY_RELOAD = 0xAAAA;     // IWDG_KR: reload the counter
constexpr uint32_t IWDG_PR_DIV16 = 2;            // IWDG_PR: LSI / 16

// ------------------------------------------------------------------ PWR
// Power control: regulator range, backup-domain access, Standby pulls.
constexpr uint32_t PWR_BASE = 0x40007000;
constexpr uint32_t PWR_CR1 = PWR_BASE + 0x00;     // control 1
constexpr uint32_t PWR_CR2 = PWR_BASE + 0x04;     // control 2 (PVD, PVM)
constexpr uint32_t PWR_CR3 = PWR_BASE + 0x08;     // control 3 (wake-up, pull apply)
constexpr uint32_t PWR_CR4 = PWR_BASE + 0x0C;     // control 4 (wake-up polarity, VBAT)
constexpr uint32_t PWR_SR2 = PWR_BASE + 0x14;     // status 2
constexpr uint32_t PWR_PUCRA = PWR_BASE + 0x20;   // first of the PUCRx/PDCRx pairs, A to G
constexpr uint32_t PWR_PDCRG = PWR_BASE + 0x54;   // last of them
constexpr uint32_t PWR_CR5 = PWR_BASE + 0x80;     // control 5 (R1MODE)
constexpr uint32_t PWR_CR1_DBP = 1u << 8;         // RTC-domain write access
constexpr uint32_t PWR_CR1_VOS_RANGE1 = 1u << 9;  // VOS = 01: range 1
constexpr uint32_t PWR_CR3_EIWUL = 1u << 15;      // internal wake-up line (set at reset)
constexpr uint32_t PWR_SR2_VOSF = 1u << 10;       // regulator still changing voltage

// ------------------------------------------------------------------ EXTI
// External interrupt/event controller.
constexpr uint32_t EXTI_BASE = 0x40010400;
constexpr uint32_t EXTI_PR1 = EXTI_BASE + 0x14;  // pending, lines 0 to 31, rc_w1

// ------------------------------------------------------------------ USART
// Register offsets from a USART instance's base.
constexpr uint32_t USART1_BASE = 0x40013800;
constexpr uint32_t USART_CR1 = 0x00;            // control 1
constexpr uint32_t USART_CR2 = 0x04;            // control 2
constexpr uint32_t USART_CR3 = 0x08;            // control 3
constexpr uint32_t USART_BRR = 0x0C;            // baud rate divisor
constexpr uint32_t USART_GTPR = 0x10;           // guard time and prescaler
constexpr uint32_t USART_RTOR = 0x14;           // receiver time-out
constexpr uint32_t USART_ISR = 0x1C;            // interrupt and status
constexpr uint32_t USART_ICR = 0x20;            // interrupt flag clear, w1
constexpr uint32_t USART_RDR = 0x24;            // received data
constexpr uint32_t USART_TDR = 0x28;            // data to transmit
constexpr uint32_t USART_PRESC = 0x2C;          // kernel clock prescaler
constexpr uint32_t USART_CR1_UE = 1u << 0;      // enable
constexpr uint32_t USART_CR1_RE = 1u << 2;      // receiver enable
constexpr uint32_t USART_CR1_TE = 1u << 3;      // transmitter enable
constexpr uint32_t USART_CR1_RXNEIE = 1u << 5;  // RXNE (and ORE) interrupt enable
constexpr uint32_t USART_CR1_TXEIE = 1u << 7;   // TXE interrupt enable
constexpr uint32_t USART_CR1_PS = 1u << 9;      // odd parity
constexpr uint32_t USART_CR1_PCE = 1u << 10;    // parity enable
constexpr uint32_t USART_CR1_M0 = 1u << 12;     // word length, low bit
constexpr uint32_t USART_CR1_M1 = 1u << 28;     // word length, high bit
constexpr uint32_t USART_CR3_EIE = 1u << 0;     // error interrupt enable (FE, NE, ORE)
constexpr uint32_t USART_ISR_PE = 1u << 0;      // parity error; ICR.PECF at the same bit
constexpr uint32_t USART_ISR_FE = 1u << 1;      // framing error; ICR.FECF
constexpr uint32_t USART_ISR_NE = 1u << 2;      // noise; ICR.NECF
constexpr uint32_t USART_ISR_ORE = 1u << 3;     // overrun; ICR.ORECF
constexpr uint32_t USART_ISR_RXNE = 1u << 5;    // RDR holds a character
constexpr uint32_t USART_ISR_TC = 1u << 6;      // transmission complete
constexpr uint32_t USART_ISR_TXE = 1u << 7;     // TDR empty

// ------------------------------------------------------------------ FDCAN1
// CAN FD controller; classic CAN is what the firmware uses. The message RAM
// has the G4's fixed layout (FDCAN1's part from SRAMCAN_BASE) and is reached
// with 32-bit register accesses.
constexpr uint32_t FDCAN1_BASE = 0x40006400;
constexpr uint32_t FDCAN_DBTP = FDCAN1_BASE + 0x0C;    // data bit timing and prescaler (protected)
constexpr uint32_t FDCAN_CCCR = FDCAN1_BASE + 0x18;    // CC control
constexpr uint32_t FDCAN_NBTP = FDCAN1_BASE + 0x1C;    // nominal bit timing and prescaler (protected)
constexpr uint32_t FDCAN_ECR = FDCAN1_BASE + 0x40;     // error counters; CEL cleared by reading
constexpr uint32_t FDCAN_PSR = FDCAN1_BASE + 0x44;     // protocol status
constexpr uint32_t FDCAN_IR = FDCAN1_BASE + 0x50;      // interrupt flags, rc_w1
constexpr uint32_t FDCAN_IE = FDCAN1_BASE + 0x54;      // interrupt enable
constexpr uint32_t FDCAN_ILS = FDCAN1_BASE + 0x58;     // interrupt line select (per group)
constexpr uint32_t FDCAN_ILE = FDCAN1_BASE + 0x5C;     // interrupt line enable
constexpr uint32_t FDCAN_RXGFC = FDCAN1_BASE + 0x80;   // global filter configuration (protected)
constexpr uint32_t FDCAN_RXF0S = FDCAN1_BASE + 0x90;   // Rx FIFO 0 status
constexpr uint32_t FDCAN_RXF0A = FDCAN1_BASE + 0x94;   // Rx FIFO 0 acknowledge
constexpr uint32_t FDCAN_RXF1S = FDCAN1_BASE + 0x98;   // Rx FIFO 1 status
constexpr uint32_t FDCAN_RXF1A = FDCAN1_BASE + 0x9C;   // Rx FIFO 1 acknowledge
constexpr uint32_t FDCAN_TXBC = FDCAN1_BASE + 0xC0;    // Tx buffer configuration (protected)
constexpr uint32_t FDCAN_TXFQS = FDCAN1_BASE + 0xC4;   // Tx FIFO/queue status
constexpr uint32_t FDCAN_TXBRP = FDCAN1_BASE + 0xC8;   // Tx buffer request pending
constexpr uint32_t FDCAN_TXBAR = FDCAN1_BASE + 0xCC;   // Tx buffer add request
constexpr uint32_t FDCAN_TXBCR = FDCAN1_BASE + 0xD0;   // Tx buffer cancellation request
constexpr uint32_t FDCAN_TXBTO = FDCAN1_BASE + 0xD4;   // Tx buffer transmission occurred
constexpr uint32_t FDCAN_TXBCF = FDCAN1_BASE + 0xD8;   // Tx buffer cancellation finished
constexpr uint32_t FDCAN_TXBTIE = FDCAN1_BASE + 0xDC;  // Tx buffer transmission interrupt enable

constexpr uint32_t FDCAN_CCCR_INIT = 1u << 0;  // initialization; set by hardware on bus-off
constexpr uint32_t FDCAN_CCCR_CCE = 1u << 1;   // configuration change enable (only with INIT)
constexpr uint32_t FDCAN_CCCR_CSA = 1u << 3;   // clock stop acknowledge
constexpr uint32_t FDCAN_CCCR_CSR = 1u << 4;   // clock stop request

constexpr uint32_t FDCAN_NBTP_NTSEG2_Pos = 0;  // 7 bits
constexpr uint32_t FDCAN_NBTP_NTSEG1_Pos = 8;  // 8 bits
constexpr uint32_t FDCAN_NBTP_NBRP_Pos = 16;   // 9 bits
constexpr uint32_t FDCAN_NBTP_NSJW_Pos = 25;   // 7 bits
constexpr uint32_t FDCAN_NBTP_NBRP_Max = 511;
constexpr uint32_t FDCAN_DBTP_DTSEG2_Pos = 4;  // 4 bits
constexpr uint32_t FDCAN_DBTP_DTSEG1_Pos = 8;  // 5 bits
constexpr uint32_t FDCAN_DBTP_DBRP_Pos = 16;   // 5 bits
constexpr uint32_t FDCAN_DBTP_DBRP_Max = 31;

constexpr uint32_t FDCAN_ECR_CEL_Pos = 16;  // CAN error logging count
constexpr uint32_t FDCAN_ECR_CEL_Msk = 0xFFu << FDCAN_ECR_CEL_Pos;

constexpr uint32_t FDCAN_IR_RF0N = 1u << 0;    // Rx FIFO 0 new message
constexpr uint32_t FDCAN_IR_RF0F = 1u << 1;    // Rx FIFO 0 full
constexpr uint32_t FDCAN_IR_RF0L = 1u << 2;    // Rx FIFO 0 message lost
constexpr uint32_t FDCAN_IR_RF1N = 1u << 3;    // Rx FIFO 1 new message
constexpr uint32_t FDCAN_IR_RF1F = 1u << 4;    // Rx FIFO 1 full
constexpr uint32_t FDCAN_IR_RF1L = 1u << 5;    // Rx FIFO 1 message lost
constexpr uint32_t FDCAN_IR_TC = 1u << 7;      // transmission completed
constexpr uint32_t FDCAN_IR_TEFN = 1u << 10;   // Tx event FIFO new entry
constexpr uint32_t FDCAN_IR_BO = 1u << 19;     // bus-off status changed
constexpr uint32_t FDCAN_IR_ALL = 0x3FFFFFFF;  // every flag (a write of 1s clears them)
// ILS bits: one per interrupt group.
constexpr uint32_t FDCAN_ILS_SMSG = 1u << 2;   // TC, TCF, HPM
constexpr uint32_t FDCAN_ILS_PERR = 1u << 6;   // EW, BO, WDI, PEA, PED, ARA
constexpr uint32_t FDCAN_ILE_EINT0 = 1u << 0;  // interrupt line 0 (IRQ 21)
constexpr uint32_t FDCAN_ILE_EINT1 = 1u << 1;  // interrupt line 1 (IRQ 22)

// RXFnS: the same layout for both FIFOs.
constexpr uint32_t FDCAN_RXFS_FFL_Msk = 0xFu;  // fill level
constexpr uint32_t FDCAN_RXFS_FGI_Pos = 8;     // get index, 2 bits
constexpr uint32_t FDCAN_RXFS_FGI_Msk = 3u << FDCAN_RXFS_FGI_Pos;
constexpr uint32_t FDCAN_RXFS_RFL = 1u << 25;   // message lost
constexpr uint32_t FDCAN_TXFQS_TFQPI_Pos = 16;  // put index, 2 bits
constexpr uint32_t FDCAN_TXFQS_TFQPI_Msk = 3u << FDCAN_TXFQS_TFQPI_Pos;
constexpr uint32_t FDCAN_TXFQS_TFQF = 1u << 21;  // Tx FIFO full

// Message RAM of FDCAN1: sections and element sizes.
constexpr uint32_t SRAMCAN_BASE = 0x4000A400;
constexpr uint32_t SRAMCAN_FLSSA = SRAMCAN_BASE + 0x000;  // 28 standard filter elements, 1 word each
constexpr uint32_t SRAMCAN_FLESA = SRAMCAN_BASE + 0x070;  // 8 extended filter elements, 2 words each
constexpr uint32_t SRAMCAN_RF0SA = SRAMCAN_BASE + 0x0B0;  // Rx FIFO 0, 3 elements
constexpr uint32_t SRAMCAN_RF1SA = SRAMCAN_BASE + 0x188;  // Rx FIFO 1, 3 elements
constexpr uint32_t SRAMCAN_TEFSA = SRAMCAN_BASE + 0x260;  // Tx event FIFO, 3 elements of 2 words
constexpr uint32_t SRAMCAN_TBSA = SRAMCAN_BASE + 0x278;   // Tx buffers, 3 elements
constexpr uint32_t SRAMCAN_SIZE = 0x350;                  // FDCAN1's whole part
constexpr uint32_t SRAMCAN_ELEMENT_SIZE = 72;             // Rx/Tx element: 2 header words, 64 data bytes
constexpr uint32_t SRAMCAN_DATA_OFFSET = 8;               // data bytes after the header words

// Rx element R0/R1 and Tx element T0/T1 (same positions).
constexpr uint32_t FDCAN_ELEM_ID_Msk = 0x1FFFFFFF;  // ID: a 29-bit identifier
constexpr uint32_t FDCAN_ELEM_STDID_Pos = 18;       // a standard identifier in bits 28:18
constexpr uint32_t FDCAN_ELEM_RTR = 1u << 29;
constexpr uint32_t FDCAN_ELEM_XTD = 1u << 30;
constexpr uint32_t FDCAN_ELEM_ESI = 1u << 31;
constexpr uint32_t FDCAN_ELEM_DLC_Pos = 16;  // word 1, 4 bits
constexpr uint32_t FDCAN_ELEM_DLC_Msk = 0xFu << FDCAN_ELEM_DLC_Pos;
constexpr uint32_t FDCAN_ELEM_BRS = 1u << 20;
constexpr uint32_t FDCAN_ELEM_FDF = 1u << 21;
constexpr uint32_t FDCAN_ELEM_EFC = 1u << 23;
constexpr uint32_t FDCAN_ELEM_MM_Pos = 24;  // Tx message marker, 8 bits

// ------------------------------------------------------------------ RCC
// Reset and clock control.
constexpr uint32_t RCC_BASE = 0x40021000;
constexpr uint32_t RCC_CR = RCC_BASE + 0x00;        // clock control
constexpr uint32_t RCC_CFGR = RCC_BASE + 0x08;      // clock configuration
constexpr uint32_t RCC_PLLCFGR = RCC_BASE + 0x0C;   // PLL configuration
constexpr uint32_t RCC_AHB1RSTR = RCC_BASE + 0x28;  // peripheral resets
constexpr uint32_t RCC_AHB2RSTR = RCC_BASE + 0x2C;
constexpr uint32_t RCC_AHB3RSTR = RCC_BASE + 0x30;
constexpr uint32_t RCC_APB1RSTR1 = RCC_BASE + 0x38;
constexpr uint32_t RCC_APB1RSTR2 = RCC_BASE + 0x3C;
constexpr uint32_t RCC_APB2RSTR = RCC_BASE + 0x40;
constexpr uint32_t RCC_AHB2ENR = RCC_BASE + 0x4C;  // peripheral clock enables
constexpr uint32_t RCC_APB1ENR1 = RCC_BASE + 0x58;
constexpr uint32_t RCC_APB1ENR2 = RCC_BASE + 0x5C;
constexpr uint32_t RCC_APB2ENR = RCC_BASE + 0x60;
constexpr uint32_t RCC_AHB2SMENR = RCC_BASE + 0x6C;  // clock enables in Sleep mode
constexpr uint32_t RCC_APB1SMENR1 = RCC_BASE + 0x78;
constexpr uint32_t RCC_APB1SMENR2 = RCC_BASE + 0x7C;
constexpr uint32_t RCC_APB2SMENR = RCC_BASE + 0x80;
constexpr uint32_t RCC_CCIPR = RCC_BASE + 0x88;   // kernel clock selection
constexpr uint32_t RCC_BDCR = RCC_BASE + 0x90;    // RTC domain control (needs PWR_CR1.DBP)
constexpr uint32_t RCC_CSR = RCC_BASE + 0x94;     // control/status: reset flags
constexpr uint32_t RCC_CRRCR = RCC_BASE + 0x98;   // HSI48 control
constexpr uint32_t RCC_CCIPR2 = RCC_BASE + 0x9C;  // kernel clock selection 2

constexpr uint32_t RCC_CR_HSEON = 1u << 16;   // HSE on
constexpr uint32_t RCC_CR_HSERDY = 1u << 17;  // HSE stable
constexpr uint32_t RCC_CR_PLLON = 1u << 24;   // PLL on
constexpr uint32_t RCC_CR_PLLRDY = 1u << 25;  // PLL locked

constexpr uint32_t RCC_CFGR_SW_Pos = 0;  // system clock switch
constexpr uint32_t RCC_CFGR_SW_PLL = 3u << RCC_CFGR_SW_Pos;
constexpr uint32_t RCC_CFGR_SWS_Pos = 2;  // system clock in use
constexpr uint32_t RCC_CFGR_SWS_Msk = 3u << RCC_CFGR_SWS_Pos;
constexpr uint32_t RCC_CFGR_SWS_PLL = 3u << RCC_CFGR_SWS_Pos;
constexpr uint32_t RCC_CFGR_HPRE_Pos = 4;  // AHB prescaler
constexpr uint32_t RCC_CFGR_HPRE_Msk = 0xFu << RCC_CFGR_HPRE_Pos;
constexpr uint32_t RCC_CFGR_HPRE_DIV2 = 8u << RCC_CFGR_HPRE_Pos;

// GPIOxEN; AHB2RSTR (GPIOxRST) and AHB2SMENR (GPIOxSMEN) use the same bits.
constexpr uint32_t RCC_AHB2ENR_GPIOAEN = 1u << 0;
constexpr uint32_t RCC_AHB2ENR_GPIOBEN = 1u << 1;
constexpr uint32_t RCC_AHB2ENR_GPIOCEN = 1u << 2;
constexpr uint32_t RCC_AHB2ENR_GPIODEN = 1u << 3;
constexpr uint32_t RCC_AHB2ENR_GPIOEEN = 1u << 4;
constexpr uint32_t RCC_AHB2ENR_GPIOFEN = 1u << 5;
constexpr uint32_t RCC_AHB2ENR_GPIOGEN = 1u << 6;
constexpr uint32_t RCC_APB1ENR1_TIM2EN = 1u << 0;
constexpr uint32_t RCC_APB1ENR1_RTCAPBEN = 1u << 10;  // RTC and TAMP register interface
constexpr uint32_t RCC_APB1ENR1_FDCANEN = 1u << 25;
constexpr uint32_t RCC_APB1RSTR1_FDCANRST = 1u << 25;
constexpr uint32_t RCC_APB1ENR1_PWREN = 1u << 28;
constexpr uint32_t RCC_APB1SMENR1_TIM2SMEN = 1u << 0;
constexpr uint32_t RCC_APB1SMENR1_PWRSMEN = 1u << 28;
constexpr uint32_t RCC_APB2ENR_SYSCFGEN = 1u << 0;
constexpr uint32_t RCC_APB2ENR_USART1EN = 1u << 14;
constexpr uint32_t RCC_APB2SMENR_SYSCFGSMEN = 1u << 0;

constexpr uint32_t RCC_BDCR_RTCSEL_Pos = 8;  // RTC clock source, fixed until BDRST
constexpr uint32_t RCC_BDCR_RTCSEL_Msk = 3u << RCC_BDCR_RTCSEL_Pos;
constexpr uint32_t RCC_BDCR_RTCEN = 1u << 15;    // RTC clock enable
constexpr uint32_t RCC_BDCR_BDRST = 1u << 16;    // RTC-domain reset
constexpr uint32_t RCC_BDCR_LSCOEN = 1u << 24;   // low-speed clock output
constexpr uint32_t RCC_BDCR_LSCOSEL = 1u << 25;  // its source: LSE

constexpr uint32_t RCC_CSR_RMVF = 1u << 23;      // w1: clears the reset flags
constexpr uint32_t RCC_CSR_IWDGRSTF = 1u << 29;  // reset by the independent watchdog

constexpr uint32_t RCC_CRRCR_HSI48ON = 1u << 0;   // HSI48 on
constexpr uint32_t RCC_CRRCR_HSI48RDY = 1u << 1;  // HSI48 stable

// ------------------------------------------------------------------ FLASH
// Embedded flash interface.
constexpr uint32_t FLASH_REGS_BASE = 0x40022000;
constexpr uint32_t FLASH_ACR = FLASH_REGS_BASE + 0x00;   // access control
constexpr uint32_t FLASH_KEYR = FLASH_REGS_BASE + 0x08;  // key for FLASH_CR
constexpr uint32_t FLASH_SR = FLASH_REGS_BASE + 0x10;    // status
constexpr uint32_t FLASH_CR = FLASH_REGS_BASE + 0x14;    // control
constexpr uint32_t FLASH_KEY1 = 0x45670123;              // FLASH_KEYR, first key
constexpr uint32_t FLASH_KEY2 = 0xCDEF89AB;              // FLASH_KEYR, second key

constexpr uint32_t FLASH_ACR_LATENCY_Pos = 0;  // wait states
constexpr uint32_t FLASH_ACR_LATENCY_Msk = 0xFu << FLASH_ACR_LATENCY_Pos;
constexpr uint32_t FLASH_ACR_DCEN = 1u << 10;   // data cache enable
constexpr uint32_t FLASH_ACR_DCRST = 1u << 12;  // data cache reset, only while DCEN = 0

constexpr uint32_t FLASH_SR_EOP = 1u << 0;     // operation done (with EOPIE)
constexpr uint32_t FLASH_SR_OPERR = 1u << 1;   // operation failed (with ERRIE)
constexpr uint32_t FLASH_SR_WRPERR = 1u << 4;  // write protection
constexpr uint32_t FLASH_SR_PGAERR = 1u << 5;  // programming alignment
constexpr uint32_t FLASH_SR_SIZERR = 1u << 6;  // store narrower than 32 bits
constexpr uint32_t FLASH_SR_PGSERR = 1u << 7;  // programming sequence
constexpr uint32_t FLASH_SR_BSY = 1u << 16;    // operation in progress

constexpr uint32_t FLASH_CR_PG = 1u << 0;     // programming
constexpr uint32_t FLASH_CR_PER = 1u << 1;    // page erase
constexpr uint32_t FLASH_CR_PNB_Pos = 3;      // page number
constexpr uint32_t FLASH_CR_STRT = 1u << 16;  // start the erase
constexpr uint32_t FLASH_CR_LOCK = 1u << 31;  // set-only; the key sequence clears it

// ------------------------------------------------------------------ GPIO
// Ports A to G, one register block each; register offsets from a port's base.
constexpr uint32_t GPIOA_BASE = 0x48000000;
constexpr uint32_t GPIO_PORT_STRIDE = 0x400;
// Base of port `port` (A = 0 ... G = 6); no range check: a caller passes a
// port that exists.
constexpr uint32_t gpio_base(int port) { return GPIOA_BASE + GPIO_PORT_STRIDE * uint32_t(port); }
constexpr uint32_t GPIO_MODER = 0x00;    // mode, 2 bits per pin
constexpr uint32_t GPIO_OTYPER = 0x04;   // output type, 1 bit per pin
constexpr uint32_t GPIO_OSPEEDR = 0x08;  // output speed, 2 bits per pin
constexpr uint32_t GPIO_PUPDR = 0x0C;    // pull-up/pull-down, 2 bits per pin
constexpr uint32_t GPIO_ODR = 0x14;      // output data
constexpr uint32_t GPIO_BSRR = 0x18;     // bit set (15:0) / reset (31:16), w
constexpr uint32_t GPIO_AFRL = 0x20;     // alternate function, pins 0 to 7
constexpr uint32_t GPIO_AFRH = 0x24;     // alternate function, pins 8 to 15
constexpr uint32_t GPIO_BSRR_BR_Pos = 16;

// ------------------------------------------------------------------ Device signature
// Read as memory (arch::mem_read32), not as registers.
constexpr uint32_t UID_BASE = 0x1FFF7590;  // 96-bit unique device ID

// ------------------------------------------------------------------ DWT
// Data watchpoint and trace unit: the cycle counter.
constexpr uint32_t DWT_CTRL = 0xE0001000;
constexpr uint32_t DWT_CTRL_CYCCNTENA = 1u << 0;

// ------------------------------------------------------------------ NVIC
// Interrupt controller: 32 lines per ISER/ICER/ICPR word, one priority byte per line.
constexpr uint32_t NVIC_ISER0 = 0xE000E100;  // set-enable
constexpr uint32_t NVIC_ICER0 = 0xE000E180;  // clear-enable
constexpr uint32_t NVIC_ICPR0 = 0xE000E280;  // clear-pending
constexpr uint32_t NVIC_IPR0 = 0xE000E400;   // priorities, byte n = line n
// Only bits 7:4 of a priority byte exist (16 levels); the same holds in SCB_SHPRx.
constexpr uint32_t NVIC_PRIO_Pos = 4;

// ------------------------------------------------------------------ SCB
// System control block.
constexpr uint32_t SCB_VTOR = 0xE000ED08;              // vector table offset
constexpr uint32_t SCB_AIRCR = 0xE000ED0C;             // application interrupt and reset control
constexpr uint32_t SCB_SHPR2 = 0xE000ED1C;             // system handler priorities: SVCall
constexpr uint32_t SCB_SHPR3 = 0xE000ED20;             // system handler priorities: PendSV, SysTick
constexpr uint32_t SCB_MMFAR = 0xE000ED34;             // MemManage fault address
constexpr uint32_t SCB_BFAR = 0xE000ED38;              // BusFault address
constexpr uint32_t SCB_CPACR = 0xE000ED88;             // coprocessor access control
constexpr uint32_t SCB_AIRCR_VECTKEY = 0x05FAu << 16;  // a write without it is ignored
constexpr uint32_t SCB_AIRCR_PRIGROUP_Pos = 8;
constexpr uint32_t SCB_AIRCR_PRIGROUP_Msk = 7u << SCB_AIRCR_PRIGROUP_Pos;  // priority grouping, bits 10:8
constexpr uint32_t SCB_AIRCR_SYSRESETREQ = 1u << 2;                        // request a system reset
constexpr uint32_t SCB_SHPR2_SVCALL_Pos = 24;                              // PRI_11
constexpr uint32_t SCB_SHPR3_PENDSV_Pos = 16;                              // PRI_14
constexpr uint32_t SCB_CPACR_CP10_FULL = 3u << 20;                         // FPU access, privileged and user
constexpr uint32_t SCB_CPACR_CP11_FULL = 3u << 22;

// ------------------------------------------------------------------ Core debug
constexpr uint32_t DEMCR = 0xE000EDFC;       // debug exception and monitor control
constexpr uint32_t DEMCR_TRCENA = 1u << 24;  // DWT and ITM on

// ------------------------------------------------------------------ FPU
constexpr uint32_t FPU_FPCCR = 0xE000EF34;      // FP context control
constexpr uint32_t FPU_FPDSCR = 0xE000EF3C;     // default FPSCR of a new FP context
constexpr uint32_t FPU_FPCCR_LSPEN = 1u << 30;  // lazy state preservation
constexpr uint32_t FPU_FPCCR_ASPEN = 1u << 31;  // automatic state preservation

// ------------------------------------------------------------------ DBGMCU
// MCU debug component: identity and peripheral freeze while the core is halted.
constexpr uint32_t DBGMCU_IDCODE = 0xE0042000;
constexpr uint32_t DBGMCU_APB1FZR1 = 0xE0042008;
constexpr uint32_t DBGMCU_IDCODE_DEV_ID_Msk = 0xFFF;
constexpr uint32_t DBGMCU_APB1FZR1_DBG_TIM2_STOP = 1u << 0;

// ------------------------------------------------------------------ Core registers
// CONTROL (not memory mapped): thread mode on the process stack, FP context active.
constexpr uint32_t CONTROL_SPSEL = 1u << 1;
constexpr uint32_t CONTROL_FPCA = 1u << 2;

// ------------------------------------------------------------------ Interrupt numbers
// NVIC line n; its vector is at 0x40 + 4n in the table.
constexpr uint32_t EXTI0_IRQn = 6;  // EXTI1 to EXTI4 follow at 7 to 10
constexpr uint32_t EXTI9_5_IRQn = 23;
constexpr uint32_t FDCAN1_IT0_IRQn = 21;
constexpr uint32_t FDCAN1_IT1_IRQn = 22;
constexpr uint32_t TIM2_IRQn = 28;
constexpr uint32_t USART1_IRQn = 37;
constexpr uint32_t EXTI15_10_IRQn = 40;

}  // namespace stm32g4
