// MemoryPolicy.h - where a dictionary's bulk storage comes from: the memory policy's contract, and
// the huge-page hint that the default policy gives large blocks.
//
// Owns: the contract every memory policy meets, and `detail::HugePageHint`, the advice
// that `DefaultMemoryAllocator` (ObjectPool.h, beside the pool it serves by default) attaches to a
// large block and withdraws before the block is freed. Bucket arrays and the chain-node pool's
// blocks come from the policy; small bookkeeping (the pool object, its block records) comes from
// the global operator new. Knows nothing of what the storage will hold.
//
// Memory policy contract (`TMemoryAllocator`), a class of static members that is never instantiated.
// The policy owns every byte it hands out, and anything it attached to those bytes (a mapping, a
// kernel hint), until the storage comes back to Deallocate; after that nothing of the block may be
// left behind.
//
//   static void *Allocate(size_t size);
//       Returns `size` bytes of raw storage, aligned for any object of fundamental alignment, or null
//       when storage is exhausted or `size` cannot be served at all. Must not throw: the caller
//       reports null as std::bad_alloc.
//
//   static void Deallocate(void *pointer, size_t size);
//       Releases storage obtained from Allocate, together with whatever the policy attached to it.
//       `size` is the byte count that was requested from Allocate for that pointer (the policy may
//       rely on it, as the default one does to find the range it advised). Must not throw.
//
// Huge pages. On Linux, `DefaultMemoryAllocator` asks the kernel to back the 2 MiB-aligned interior of
// every block of 4 MiB or more with transparent huge pages (madvise MADV_HUGEPAGE). Large bucket
// arrays and pool blocks then take one page fault and one TLB entry per 2 MiB instead of per 4 KiB,
// and are released faster. The advice belongs to the block: Deallocate withdraws it (MADV_NOHUGEPAGE
// on the same range) before the storage goes back to operator delete, so a range of the global heap
// that a later, unrelated allocation receives is never served with huge pages it did not ask for.
// Withdrawn, the range is marked for small pages, which is the kernel's default under its setting
// "madvise"; under "always" it stays out of huge pages until it is unmapped. It is only a hint: the
// storage comes from the global non-throwing operator new, no byte of it is touched, and a refused
// hint (the kernel's setting "never", an old kernel) changes nothing, errno included.
//
// Where huge pages cost more than they save. A virtual machine whose balloon device reports free
// pages to its host (virtio-balloon's free page reporting) gives freed 2 MiB blocks of guest memory
// back to the host within seconds; a huge-page fault then lands on such a block, and the host must
// fault in and clear all of it before the guest can, which costs far more than the small-page
// faults the hint saves. So the hint is given only where the machine does not report free pages:
// the first large allocation looks once for a virtio balloon device with that feature under
// /sys/bus/virtio/devices (`ReportsFreePagesToHost`) and keeps the answer for the process.
// Build switches: -DDICTIONARY_NO_HUGE_PAGES gives no hint anywhere; -DDICTIONARY_HUGE_PAGES_ALWAYS
// gives it on every Linux machine without looking. Off Linux there is no hint.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__) && !defined(DICTIONARY_NO_HUGE_PAGES)
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/mman.h>

#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
#define DICTIONARY_HUGE_PAGE_HINT_ 1
#endif
#endif

namespace dictionary {

namespace detail {

/// The huge-page hint of the default memory policy (see the header comment): which blocks get it,
/// whether this build and this machine give it, and the advice itself. Never throws; errno is kept.
struct HugePageHint {
    /// The smallest block that gets the hint, and the huge page size it aligns to.
    static constexpr size_t threshold = size_t{4} << 20;
    static constexpr size_t pageSize = size_t{2} << 20;

    /// Whether this build gives the hint at all (Linux, not disabled by DICTIONARY_NO_HUGE_PAGES).
    static constexpr bool GivenByThisBuild() noexcept {
#ifdef DICTIONARY_HUGE_PAGE_HINT_
        return true;
#else
        return false;
#endif
    }

    /// Whether large blocks get the hint in this process: the build gives it and the machine does
    /// not report free pages to a host (looked up once, on the first call; thread-safe). With
    /// -DDICTIONARY_HUGE_PAGES_ALWAYS, whether the build gives it.
    static bool Used() noexcept {
#if defined(DICTIONARY_HUGE_PAGE_HINT_) && defined(DICTIONARY_HUGE_PAGES_ALWAYS)
        return true;
#elif defined(DICTIONARY_HUGE_PAGE_HINT_)
        static const bool used = !ReportsFreePagesToHost("/sys/bus/virtio/devices");
        return used;
#else
        return false;
#endif
    }

    /// Whether a block of `size` bytes gets the hint in this process.
    static bool AppliesTo(size_t size) noexcept { return size >= threshold && Used(); }

    /// Whether `devicesDirectory` (the kernel's /sys/bus/virtio/devices, or a copy of its layout)
    /// lists a balloon device (a `device` file reading 0x0005) whose `features` bit string has bit 5,
    /// free page reporting, set. Anything unreadable counts as no, and so does everything in a
    /// build without the hint, which looks nothing up.
    static bool ReportsFreePagesToHost(const char *devicesDirectory) noexcept {
#ifdef DICTIONARY_HUGE_PAGE_HINT_
        const int savedErrno = errno;
        bool reports = false;
        if (DIR *devices = ::opendir(devicesDirectory)) {
            while (const dirent *entry = ::readdir(devices)) {
                if (entry->d_name[0] == '.') {
                    continue;
                }
                char device[16] = {};
                char features[80] = {};
                if (_ReadDeviceFile(devicesDirectory, entry->d_name, "device", device,
                                    sizeof device) &&
                    std::strncmp(device, "0x0005", 6) == 0 &&
                    _ReadDeviceFile(devicesDirectory, entry->d_name, "features", features,
                                    sizeof features) &&
                    std::strlen(features) > _freePageReportingBit &&
                    features[_freePageReportingBit] == '1') {
                    reports = true;
                    break;
                }
            }
            ::closedir(devices);
        }
        errno = savedErrno;
        return reports;
#else
        static_cast<void>(devicesDirectory);
        return false;
#endif
    }

    /// Advises the whole 2 MiB pages inside [storage, storage + size) for huge pages (`on`) or
    /// withdraws that advice (`!on`); a block that holds none is left alone. Errors are ignored and
    /// errno is kept as it was.
    static void Advise(void *storage, size_t size, bool on) noexcept {
#ifdef DICTIONARY_HUGE_PAGE_HINT_
        const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(storage);
        const std::uintptr_t first = (begin + (pageSize - 1)) & ~(pageSize - 1);
        const std::uintptr_t last = (begin + size) & ~(pageSize - 1);
        if (first < last) {
            const int savedErrno = errno;
            static_cast<void>(::madvise(reinterpret_cast<void *>(first), last - first,
                                        on ? MADV_HUGEPAGE : MADV_NOHUGEPAGE));
            errno = savedErrno;
        }
#else
        static_cast<void>(storage);
        static_cast<void>(size);
        static_cast<void>(on);
#endif
    }

    HugePageHint() = delete; // a set of rules, never instantiated

private:
#ifdef DICTIONARY_HUGE_PAGE_HINT_
    // VIRTIO_BALLOON_F_REPORTING: the position in the kernel's bit string, feature 0 first.
    static constexpr size_t _freePageReportingBit = 5;

    /// Reads the first line of `directory/device/file` into `buffer` (NUL-terminated); false when
    /// the path is too long or the file cannot be read.
    static bool _ReadDeviceFile(const char *directory, const char *device, const char *file,
                                char *buffer, size_t length) noexcept {
        char path[512];
        const int written = std::snprintf(path, sizeof path, "%s/%s/%s", directory, device, file);
        if (written < 0 || static_cast<size_t>(written) >= sizeof path) {
            return false;
        }
        std::FILE *stream = std::fopen(path, "r");
        if (stream == nullptr) {
            return false;
        }
        const bool read = std::fgets(buffer, static_cast<int>(length), stream) != nullptr;
        std::fclose(stream);
        return read;
    }
#endif
};

} // namespace detail

#undef DICTIONARY_HUGE_PAGE_HINT_

} // namespace dictionary
