#!/usr/bin/env bash
# The core's own libraries and those it links besides them (tov_formats,
# which is all of host/pure/, and tov_host_api) call nothing that reaches the
# operating system: no file, stream, directory, device, socket, process,
# clock or environment call of the C library, and no part of the C++ library
# that makes one. A call from there is named with its archive.
# The one exception, in CONTRACT_ARCHIVE only (tov_host_api): a broken
# contract, a programmer's error, ends the program with a line on stderr
# (fputc, fputs, fwrite) and abort.
#
#   no_system_calls.sh NM LINUX_ARCHIVE [--contract=CONTRACT_ARCHIVE] ARCHIVE...
#
# LINUX_ARCHIVE (tov_host) must be found making such calls, so that a check
# that sees nothing cannot pass for one that finds nothing.
set -uo pipefail
nm=$1
linux=$2
shift 2
contract=
if [[ ${1:-} == --contract=* ]]; then
  contract=${1#--contract=}
  shift
  set -- "$contract" "$@"
fi

# C library functions that make system calls.
calls='open|openat|open64|creat|close|read|write|pread|pwrite|readv|writev|lseek|stat|fstat|lstat|fstatat|statx'
calls+='|stat64|fstat64|lstat64|fstatat64|access|faccessat|realpath|getcwd|chdir|fchdir|mkdir|mkdirat|rmdir|unlink'
calls+='|unlinkat|rename|renameat|renameat2|link|linkat|symlink|readlink|chmod|fchmod|chown|truncate|ftruncate'
calls+='|fsync|fdatasync|sync|flock|fcntl|ioctl|dup|dup2|pipe|pipe2|poll|ppoll|select|pselect|epoll_wait'
calls+='|opendir|fdopendir|readdir|readdir64|closedir|dirfd|scandir|fopen|fdopen|freopen|fread|fgets|fclose'
calls+='|fflush|puts|printf|vprintf|fprintf|vfprintf|perror|socket|connect|bind|listen|accept|accept4|send|recv'
calls+='|sendto|recvfrom|sendmsg|recvmsg|shutdown|socketpair|mmap|munmap|mprotect|shm_open|fork|vfork|execve|execvp'
calls+='|execl|execlp|system|popen|posix_spawn|posix_spawnp|waitpid|wait|kill|raise|signal|sigaction|sigprocmask'
calls+='|alarm|sleep|usleep|nanosleep|clock_nanosleep|clock_gettime|gettimeofday|time|localtime|localtime_r'
calls+='|getenv|secure_getenv|setenv|putenv|getpid|getppid|getuid|geteuid|isatty|tcgetattr|tcsetattr'
calls+='|iconv_open|setlocale|newlocale|umask|mkstemp|mkostemp|tmpfile|syscall'
calls+='|fputc|fputs|fwrite|putc|putchar|fputc_unlocked|fputs_unlocked|fwrite_unlocked|putc_unlocked'
calls+='|putchar_unlocked|dprintf|vdprintf|exit|_exit|_Exit|quick_exit|abort'
pattern="^($calls)(@.*)?$"
# The same through the C++ library.
cxx='std::filesystem|std::basic_filebuf|std::basic_[io]?fstream|std::thread|std::this_thread|std::chrono::_V2::(system|steady)_clock::now'

found() {  # found ARCHIVE: the calls it makes, one a line
  { "$nm" -u --format=just-symbols "$1" | grep -E "$pattern"
    "$nm" -uC --format=just-symbols "$1" | grep -E "$cxx"; } | sort -u
}

failures=0
for archive in "$@"; do
  calls_made=$(found "$archive")
  if [ "$archive" = "$contract" ]; then
    calls_made=$(grep -vxE 'fputc|fputs|fwrite|abort' <<<"$calls_made")
  fi
  if [ -n "$calls_made" ]; then
    echo "FAILED: $(basename "$archive") calls the operating system:"
    echo "$calls_made" | sed 's/^/  /'
    failures=$((failures + 1))
  fi
done
if [ -z "$(found "$linux")" ]; then
  echo "FAILED: no system call found in $(basename "$linux"), which makes them: the check sees nothing"
  failures=$((failures + 1))
fi
exit $((failures > 0))
