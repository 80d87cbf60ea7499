# Bare-metal AArch64 toolchain: Debian's aarch64-linux-gnu gcc, freestanding, linked against
# newlib built for aarch64-none-elf by scripts/setup.d/bootprobe.sh.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_ASM_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_OBJCOPY aarch64-linux-gnu-objcopy CACHE FILEPATH "objcopy")
set(CMAKE_SIZE aarch64-linux-gnu-size CACHE FILEPATH "size")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

if(NOT DEFINED KBOOTPROBE_NEWLIB)
  if(DEFINED ENV{VXBOOTPROBE_NEWLIB})
    set(KBOOTPROBE_NEWLIB "$ENV{VXBOOTPROBE_NEWLIB}")
  else()
    set(KBOOTPROBE_NEWLIB /var/cache/vxbootprobe/newlib)
  endif()
endif()
set(KBOOTPROBE_NEWLIB "${KBOOTPROBE_NEWLIB}" CACHE PATH "newlib install prefix (aarch64-none-elf)")
set(KBOOTPROBE_NEWLIB_SYSROOT "${KBOOTPROBE_NEWLIB}/aarch64-none-elf")

# -nostdinc drops glibc's headers; gcc's own (stdarg.h, stddef.h, ...) come back explicitly.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE KBOOTPROBE_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
set(KBOOTPROBE_TARGET_FLAGS
    "-mcpu=cortex-a53 -ffreestanding -fno-pie -fno-stack-protector -fno-common -nostdinc -isystem ${KBOOTPROBE_NEWLIB_SYSROOT}/include -isystem ${KBOOTPROBE_GCC_INCLUDE}")
set(CMAKE_C_FLAGS_INIT "${KBOOTPROBE_TARGET_FLAGS} -ffunction-sections -fdata-sections")
set(CMAKE_ASM_FLAGS_INIT "${KBOOTPROBE_TARGET_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-nostdlib -nostartfiles -static -no-pie -Wl,--gc-sections -Wl,--build-id=none -Wl,--no-warn-rwx-segments -L${KBOOTPROBE_NEWLIB_SYSROOT}/lib")
