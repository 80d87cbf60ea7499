/* ZynqMP platform kit in C: system counter, console UART, exception reporter, C library hooks. */
#include "zynqmp_kit.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>

#include "zynqmp_def.h"

/* Polls of a full transmit FIFO before a character is dropped: far more than one character
 * time at any usual baud rate, so only a dead UART loses output instead of hanging the test. */
#define UART_TX_POLL_LIMIT 10000000U

static inline uint32_t MmioRead32(uint64_t address)
{
    return *(volatile uint32_t*)(uintptr_t)address;
}

static inline void MmioWrite32(uint64_t address, uint32_t value)
{
    *(volatile uint32_t*)(uintptr_t)address = value;
}

void XTime_GetTime(XTime* time)
{
    uint64_t control = ZYNQMP_SCNTRS_BASE + ZYNQMP_SCNTRS_CNTCR;

    if ((MmioRead32(control) & ZYNQMP_SCNTRS_CNTCR_EN) == 0) {
        MmioWrite32(ZYNQMP_SCNTRS_BASE + ZYNQMP_SCNTRS_CNTFID0, (uint32_t)ZYNQMP_COUNTER_HZ);
        MmioWrite32(control, ZYNQMP_SCNTRS_CNTCR_EN | ZYNQMP_SCNTRS_CNTCR_FCREQ0);
    }

    uint64_t ticks;
    __asm__ volatile("isb\n\tmrs %0, cntpct_el0" : "=r"(ticks) : : "memory");
    *time = ticks;
}

/* The first boot stage may leave the transmitter disabled (it is after reset). */
static void UartEnableTransmitter(void)
{
    static int enabled;
    if (!enabled) {
        uint32_t cr = MmioRead32(ZYNQMP_UART0_BASE + CDNS_UART_CR);
        cr &= ~(CDNS_UART_CR_TX_DIS | CDNS_UART_CR_RX_DIS | CDNS_UART_CR_TXRST | CDNS_UART_CR_RXRST);
        cr |= CDNS_UART_CR_TX_EN | CDNS_UART_CR_RX_EN;
        MmioWrite32(ZYNQMP_UART0_BASE + CDNS_UART_CR, cr);
        enabled = 1;
    }
}

static void UartPutChar(char c)
{
    for (uint32_t polls = 0; polls < UART_TX_POLL_LIMIT; ++polls) {
        if ((MmioRead32(ZYNQMP_UART0_BASE + CDNS_UART_SR) & CDNS_UART_SR_TXFULL) == 0) {
            MmioWrite32(ZYNQMP_UART0_BASE + CDNS_UART_FIFO, (uint8_t)c);
            return;
        }
    }
}

void print(const char* text)
{
    UartEnableTransmitter();
    while (*text != '\0') {
        UartPutChar(*text++);
    }
}

void ZynqmpUnhandledException(uint64_t slot, uint64_t esr, uint64_t elr, uint64_t far);

void ZynqmpUnhandledException(uint64_t slot, uint64_t esr, uint64_t elr, uint64_t far)
{
    char line[128];
    snprintf(line, sizeof(line), "\r\nUnhandled exception: vector %llu, ESR 0x%08llX, ELR 0x%llX, FAR 0x%llX\r\n",
             (unsigned long long)slot, (unsigned long long)esr, (unsigned long long)elr,
             (unsigned long long)far);
    print(line);
}

/* C library hooks. Only the formatted-print and exit paths are used; nothing reads files. */

extern char __heap_start[];
extern char __heap_end[];

void* _sbrk(ptrdiff_t increment);
int _write(int file, const char* data, int length);
int _read(int file, char* data, int length);
int _close(int file);
int _fstat(int file, struct stat* status);
int _isatty(int file);
int _lseek(int file, int offset, int whence);
int _kill(int pid, int signal);
int _getpid(void);

void* _sbrk(ptrdiff_t increment)
{
    static char* top = __heap_start;
    if (increment > __heap_end - top || increment < __heap_start - top) {
        errno = ENOMEM;
        return (void*)-1;
    }
    char* previous = top;
    top += increment;
    return previous;
}

int _write(int file, const char* data, int length)
{
    (void)file;
    UartEnableTransmitter();
    for (int i = 0; i < length; ++i) {
        UartPutChar(data[i]);
    }
    return length;
}

int _read(int file, char* data, int length)
{
    (void)file;
    (void)data;
    (void)length;
    return 0;
}

int _close(int file)
{
    (void)file;
    errno = EBADF;
    return -1;
}

int _fstat(int file, struct stat* status)
{
    (void)file;
    status->st_mode = S_IFCHR;
    return 0;
}

int _isatty(int file)
{
    (void)file;
    return 1;
}

int _lseek(int file, int offset, int whence)
{
    (void)file;
    (void)offset;
    (void)whence;
    return 0;
}

int _kill(int pid, int signal)
{
    (void)pid;
    (void)signal;
    errno = EINVAL;
    return -1;
}

int _getpid(void)
{
    return 1;
}
