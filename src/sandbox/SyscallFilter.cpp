#include "sandbox/SyscallFilter.hpp"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include "UniqueFd.hpp"

namespace flipwatch {

namespace {

struct FilterRelease {
  void operator()(void* filter) const { seccomp_release(filter); }
};
using Filter = std::unique_ptr<void, FilterRelease>;

// What glibc's pthread_create asks of clone(2): a thread of this process,
// sharing its memory, files and signal handlers. A clone without these is a
// new process, which the sandbox does not allow.
constexpr scmp_datum_t threadCloneFlags =
    CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
// ... and none of the flags that would give it namespaces of its own.
constexpr scmp_datum_t namespaceCloneFlags =
    CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

// Argument `argument` compared, as a 32-bit value, with `value`: what
// libseccomp's SCMP_A*_32 macros make, without their C compound literals.
constexpr scmp_arg_cmp compare32(unsigned argument, scmp_compare op, scmp_datum_t value) {
  return {argument, op, static_cast<std::uint32_t>(value), 0};
}

// One rule allowing `call` when `condition` holds.
bool allowIf(const Filter& filter, int call, const scmp_arg_cmp& condition) {
  return seccomp_rule_add_array(filter.get(), SCMP_ACT_ALLOW, call, 1, &condition) == 0;
}

bool allow(const Filter& filter, int call) {
  return seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, call, 0) == 0;
}

// The call only on descriptor `fd`, its first argument.
bool allowOn(const Filter& filter, int call, int fd) {
  return allowIf(filter, call, compare32(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd)));
}

// The call only when argument `argument` has none of the bits of `mask` set.
bool allowWithout(const Filter& filter, int call, unsigned argument, scmp_datum_t mask) {
  return allowIf(filter, call, scmp_arg_cmp{argument, SCMP_CMP_MASKED_EQ, mask, 0});
}

// The decoder reads the input at the offsets it asks for (pread) and
// compares its state before and after (fstat, which the C library makes as
// newfstatat on the descriptor with an empty path); the reports go to the
// program with send(2), the output file arrives with recvmsg(2) and is
// written with one write(2). Closing a descriptor gains nothing.
bool allowDescriptorCalls(const Filter& filter, const SandboxDescriptors& held) {
  const std::array<scmp_arg_cmp, 2> statOfInput{
      compare32(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(held.input)),
      compare32(3, SCMP_CMP_EQ, AT_EMPTY_PATH)};
  return allowOn(filter, SCMP_SYS(pread64), held.input) &&
         seccomp_rule_add_array(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), statOfInput.size(),
                                statOfInput.data()) == 0 &&
         allowOn(filter, SCMP_SYS(sendto), held.channel) &&
         allowOn(filter, SCMP_SYS(recvmsg), held.channel) &&
         allowOn(filter, SCMP_SYS(write), held.output[0]) &&
         allowOn(filter, SCMP_SYS(write), held.output[1]) && allow(filter, SCMP_SYS(close));
}

// Anonymous memory only (mmap's fourth argument, its flags, with
// MAP_ANONYMOUS), never executable (its third, the protection, without
// PROT_EXEC): no mapping of the output, whose writes would reach the file
// past the last write(2), and so past the program's check of what the child
// wrote, until the child is gone.
bool allowAnonymousMappings(const Filter& filter) {
  const std::array<scmp_arg_cmp, 2> anonymousData{
      scmp_arg_cmp{2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0},
      scmp_arg_cmp{3, SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS, MAP_ANONYMOUS}};
  return seccomp_rule_add_array(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(mmap), anonymousData.size(),
                                anonymousData.data()) == 0;
}

// malloc's calls: mappings for large blocks and for the heaps of its arenas
// (mmap, mremap, munmap), a heap grown into its reserve (mprotect), the main
// arena's heap (brk; a child forked from the main thread allocates there), a
// freed thread stack handed back (madvise). Never executable memory: no code
// the decoder can be tricked into writing ever runs.
bool allowMemoryCalls(const Filter& filter) {
  return allow(filter, SCMP_SYS(brk)) && allowAnonymousMappings(filter) &&
         allowWithout(filter, SCMP_SYS(mprotect), 2, PROT_EXEC) && allow(filter, SCMP_SYS(mremap)) &&
         allow(filter, SCMP_SYS(munmap)) && allow(filter, SCMP_SYS(madvise));
}

// What the parallel encoder's threads take: the processors it may use
// (sched_getaffinity, of this process only), then pthread_create (signals
// blocked around clone, which may only make a thread; clone3, whose flags the
// filter cannot see, answers ENOSYS, and the C library falls back to clone),
// each thread's robust futex list and restartable sequences, futex for the
// joins, exit for each thread's end. A process whose first thread starts in
// the sandbox also installs the C library's handler for the signal that applies
// set*id calls to every thread (the kernel's second real-time signal).
bool allowThreadCalls(const Filter& filter) {
  constexpr scmp_datum_t thisProcess = 0;
  constexpr scmp_datum_t setxidSignal = 33;
  const scmp_arg_cmp threadOnly{0, SCMP_CMP_MASKED_EQ, threadCloneFlags | namespaceCloneFlags,
                                threadCloneFlags};
  return allowIf(filter, SCMP_SYS(sched_getaffinity), compare32(0, SCMP_CMP_EQ, thisProcess)) &&
         allow(filter, SCMP_SYS(rt_sigprocmask)) && allowIf(filter, SCMP_SYS(clone), threadOnly) &&
         seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0 &&
         allow(filter, SCMP_SYS(set_robust_list)) && allow(filter, SCMP_SYS(rseq)) &&
         allow(filter, SCMP_SYS(futex)) && allow(filter, SCMP_SYS(exit)) &&
         allowIf(filter, SCMP_SYS(rt_sigaction), compare32(0, SCMP_CMP_EQ, setxidSignal));
}

// The child's end.
bool allowExit(const Filter& filter) { return allow(filter, SCMP_SYS(exit_group)); }

// Builds with sanitizers only. The address sanitizer's threads ask for
// their own id and for the processors they may run on (naming the process
// by its id), yield while they wait for one another, and take down their
// alternate signal stack as they end. The undefined-behaviour sanitizer, to
// check the dynamic type of an object it has not seen before, finds out
// whether it may read the object's memory by writing it into a new pipe
// (pipe2, then write on a descriptor just made; the standard streams stay
// out of reach).
bool allowSanitizerCalls([[maybe_unused]] const Filter& filter) {
#ifdef FLIPWATCH_SANITIZED
  constexpr scmp_datum_t firstAfterStandardStreams = 3;
  return allow(filter, SCMP_SYS(sigaltstack)) && allow(filter, SCMP_SYS(gettid)) &&
         allow(filter, SCMP_SYS(sched_getaffinity)) && allow(filter, SCMP_SYS(sched_yield)) &&
         allow(filter, SCMP_SYS(pipe2)) &&
         allowIf(filter, SCMP_SYS(write), compare32(0, SCMP_CMP_GE, firstAfterStandardStreams));
#else
  return true;
#endif
}

// libseccomp writes the code it generates to a descriptor; a memory file
// takes it whole, however long it is.
std::optional<std::vector<sock_filter>> exportCode(const Filter& filter) {
  const UniqueFd code(::memfd_create("syscall-filter", MFD_CLOEXEC));
  if (!code.valid() || seccomp_export_bpf(filter.get(), code.get()) != 0) {
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(code.get(), &status) != 0 || status.st_size <= 0 ||
      status.st_size % static_cast<off_t>(sizeof(sock_filter)) != 0) {
    return std::nullopt;
  }
  std::vector<sock_filter> instructions(static_cast<size_t>(status.st_size) / sizeof(sock_filter));
  const auto bytes = static_cast<ssize_t>(instructions.size() * sizeof(sock_filter));
  if (::pread(code.get(), instructions.data(), static_cast<size_t>(bytes), 0) != bytes) {
    return std::nullopt;
  }
  return instructions;
}

}  // namespace

std::optional<SyscallFilter> SyscallFilter::compile(const SandboxDescriptors& held) {
  // A binary tree rather than a linear list: the kernel runs the filter for
  // every call number as each child loads it, and a tree makes that load cheaper.
  constexpr uint32_t binaryTree = 2;
  const Filter filter(seccomp_init(SCMP_ACT_KILL_PROCESS));
  // A call made through another architecture's numbering (int 0x80, x32)
  // would miss every rule, so it too ends the process.
  if (!filter || seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0 ||
      seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_OPTIMIZE, binaryTree) != 0 ||
      !(allowDescriptorCalls(filter, held) && allowMemoryCalls(filter) && allowThreadCalls(filter) &&
        allowExit(filter) && allowSanitizerCalls(filter))) {
    return std::nullopt;
  }
  std::optional<std::vector<sock_filter>> code = exportCode(filter);
  if (!code) {
    return std::nullopt;
  }
  return SyscallFilter(std::move(*code));
}

SyscallFilter::SyscallFilter(std::vector<sock_filter> code) : program(std::move(code)) {}

bool SyscallFilter::enter() const {
  // Without this the kernel refuses an unprivileged filter; with it, no
  // program this process could start would gain privileges either.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return false;
  }
  sock_fprog code{};
  code.len = static_cast<unsigned short>(program.size());
  code.filter = const_cast<sock_filter*>(program.data());
  return program.size() <= BPF_MAXINSNS && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &code) == 0;
}

}  // namespace flipwatch
