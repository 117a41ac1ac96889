// SPDX-License-Identifier: MIT

#include "processes.hpp"

#include "files.hpp"
#include "trace.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

using detail::fail;

std::string exited(int status)
{
	return "exit " + std::to_string(status);
}

namespace {

std::string ended(int wstatus)
{
	if (WIFEXITED(wstatus)) {
		return exited(WEXITSTATUS(wstatus));
	}
	if (WIFSIGNALED(wstatus)) {
		return "signal " + std::to_string(WTERMSIG(wstatus)) + " (" +
		       strsignal(WTERMSIG(wstatus)) + ")";
	}
	return "wait status " + std::to_string(wstatus);
}

std::vector<std::string> words(const std::string &text)
{
	std::vector<std::string> w;
	std::istringstream in(text);
	for (std::string s; in >> s;) {
		w.push_back(s);
	}
	return w;
}

// Forks and execs file (searched on PATH; argv[0] when empty) in dir, with
// standard input from /dev/null and both output streams into pipes. The
// child leads a process group of its own, so that a hung run is killed
// whole.
Running spawn(const std::string &dir, std::vector<std::string> argvWords,
              const Child &child, std::string file = "")
{
	std::vector<char *> argv;
	argv.reserve(argvWords.size() + 1);
	for (std::string &w : argvWords) {
		argv.push_back(w.data());
	}
	argv.push_back(nullptr);
	if (file.empty()) {
		file = argvWords.at(0);
	}

	std::array<int, 2> out {};
	std::array<int, 2> err {};
	if (pipe2(out.data(), O_CLOEXEC) != 0 ||
	    pipe2(err.data(), O_CLOEXEC) != 0) {
		fail("pipe2");
	}
	const pid_t pid = fork();
	if (pid == -1) {
		fail("fork");
	}
	if (pid == 0) {
		const int nul = open("/dev/null", O_RDONLY);
		const int outFd = child.stdoutTo.empty()
		                      ? out[1]
		                      : open(child.stdoutTo.c_str(), O_WRONLY);
		const rlimit lim {child.fileSizeLimit, child.fileSizeLimit};
		if (setpgid(0, 0) != 0 || nul == -1 || dup2(nul, 0) == -1 ||
		    outFd == -1 || dup2(outFd, 1) == -1 ||
		    dup2(err[1], 2) == -1 || chdir(dir.c_str()) != 0 ||
		    setrlimit(RLIMIT_FSIZE, &lim) != 0) {
			_exit(127);
		}
		umask(child.umask);
		if (child.user &&
		    (setgroups(0, nullptr) != 0 || setgid(*child.user) != 0 ||
		     setuid(*child.user) != 0)) {
			_exit(127);
		}
		// LeakSanitizer cannot work under ptrace, nor without a
		// descriptor left to read /proc with, so a sanitized build run
		// under strace or with few descriptors does without it.
		if ((!child.strace.empty() ||
		     child.openLimit != RLIM_INFINITY) &&
		    setenv("ASAN_OPTIONS", "detect_leaks=0", 1) != 0) {
			_exit(127);
		}
		const rlimit stack {child.stackLimit, child.stackLimit};
		if (child.stackLimit != RLIM_INFINITY &&
		    setrlimit(RLIMIT_STACK, &stack) != 0) {
			_exit(127);
		}
		// Whatever the test process holds open is closed at the exec,
		// so that the limit counts the tool's own descriptors.
		const rlimit fds {child.openLimit, child.openLimit};
		if (child.openLimit != RLIM_INFINITY &&
		    (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0 ||
		     setrlimit(RLIMIT_NOFILE, &fds) != 0)) {
			_exit(127);
		}
		// A shell user under "ulimit -f" who wants the error, not the
		// SIGXFSZ that kills the process, ignores the signal this way.
		if (child.fileSizeLimit != RLIM_INFINITY) {
			static_cast<void>(signal(SIGXFSZ, SIG_IGN));
		}
		execvp(file.c_str(), argv.data());
		_exit(127);
	}
	static_cast<void>(setpgid(pid, pid));
	close(out[1]);
	close(err[1]);
	return {pid, out[0], err[0]};
}

} // namespace

namespace detail {

std::string unreachable(uid_t user, const std::string &path)
{
	std::filesystem::path p = std::filesystem::absolute(path);
	for (; !p.empty() && p != p.root_path(); p = p.parent_path()) {
		struct stat st {};
		if (stat(p.c_str(), &st) != 0 ||
		    (st.st_uid != user && (st.st_mode & S_IXOTH) == 0)) {
			return "user " + std::to_string(user) +
			       " cannot reach " + p.string();
		}
	}
	return "";
}

} // namespace detail

const std::string &toolPath()
{
	static const std::string path = VASTREL_BIN;
	return path;
}

const std::vector<std::string> &emulator()
{
	static const std::vector<std::string> w = words(VASTREL_EMULATOR);
	return w;
}

bool underEmulator()
{
	return !emulator().empty();
}

std::vector<std::string> closingShell(const std::vector<int> &fds)
{
	std::string script = "exec";
	for (const int fd : fds) {
		script.append(" ").append(std::to_string(fd)).append("<&-");
	}
	return {"/bin/sh", "-c", script + " \"$@\"", "sh"};
}

Running start(const std::string &dir, const std::vector<std::string> &args,
              const Child &child)
{
	std::vector<std::string> argv;
	if (!child.strace.empty()) {
		argv = straceCommand(dir, child.strace);
	}
	if (!child.closed.empty()) {
		const std::vector<std::string> shell =
		    closingShell(child.closed);
		argv.insert(argv.end(), shell.begin(), shell.end());
	}
	if (child.strace.empty() && underEmulator()) {
		// The emulator passes the tool the argv[0] it is told to.
		argv.insert(argv.end(), emulator().begin(), emulator().end());
		argv.emplace_back("-0");
		argv.push_back(child.argv0);
	}
	// Run directly, the tool gets the argv[0] asked for.
	const bool direct = argv.empty();
	argv.push_back(direct ? child.argv0 : toolPath());
	argv.insert(argv.end(), args.begin(), args.end());
	return spawn(dir, argv, child, direct ? toolPath() : "");
}

Running startProgram(const std::string &dir,
                     const std::vector<std::string> &argv)
{
	return spawn(dir, argv, {});
}

Result finish(const Running &r)
{
	using clock = std::chrono::steady_clock;
	const auto deadline = clock::now() + std::chrono::seconds(childSeconds);
	Result res;
	std::array<pollfd, 2> fds {
	    {{r.outFd, POLLIN, 0}, {r.errFd, POLLIN, 0}}};
	std::array<std::string *, 2> into {&res.out, &res.err};
	int open = 2;
	bool timedOut = false;
	while (open > 0) {
		const auto left =
		    std::chrono::duration_cast<std::chrono::milliseconds>(
		        deadline - clock::now())
		        .count();
		if (left <= 0) {
			timedOut = true;
			break;
		}
		const int ready =
		    poll(fds.data(), fds.size(), static_cast<int>(left));
		if (ready < 0 && errno != EINTR) {
			break;
		}
		for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
			if (fds[i].fd < 0 || fds[i].revents == 0) {
				continue;
			}
			std::array<char, 4096> buf {};
			const ssize_t n =
			    read(fds[i].fd, buf.data(), buf.size());
			if (n > 0) {
				into[i]->append(buf.data(),
				                static_cast<std::size_t>(n));
			} else {
				close(fds[i].fd);
				fds[i].fd = -1;
				--open;
			}
		}
	}
	// Both streams are closed when the child ends, but a child may close
	// them and go on; its exit is waited for until the same deadline.
	int wstatus = 0;
	pid_t got = 0;
	while (!timedOut) {
		got = waitpid(r.pid, &wstatus, WNOHANG);
		if (got != 0 || clock::now() >= deadline) {
			timedOut = got == 0;
			break;
		}
		usleep(1000);
	}
	for (const pollfd &p : fds) {
		if (p.fd >= 0) {
			close(p.fd);
		}
	}
	if (timedOut) {
		kill(-r.pid, SIGKILL);
		while (waitpid(r.pid, &wstatus, 0) == -1 && errno == EINTR) {
		}
		res.how = "timed out after " + std::to_string(childSeconds) +
		          " s, killed";
		return res;
	}
	res.how = got == -1 ? "waitpid: " + std::string(std::strerror(errno))
	                    : ended(wstatus);
	return res;
}

Result run(const std::string &dir, const std::vector<std::string> &args,
           const Child &child)
{
	return finish(start(dir, args, child));
}

} // namespace harness
