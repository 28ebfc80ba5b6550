"""What the shell benchmarks share: the start-up file of an interactive
bash, zsh or fish whose prompt shows a number that grows with every command
("QP<n>> "), with or without the hook, and a shell on a pseudo-terminal
that waits for each new prompt. Imported by the scripts beside it; not a
benchmark itself.
"""
import os, pty, re, select, subprocess, time

from daemon_support import Daemon

PROMPT = re.compile(rb"QP(\d+)> ")


def hooked_daemon(build, prefix):
    """A started quarnd (daemon_support.Daemon) whose config directory holds
    the hooks the build's `quarn hooks install-shell` writes."""
    d = Daemon(build, prefix)
    d.write_config()
    subprocess.run([os.path.join(build, "cli", "quarn"), "hooks", "install-shell", "bash"], env=d.env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    d.start()
    d.wait_for_socket()
    return d


def set_up(build, base_env, hooks, shell, hooked, home):
    """The start-up file of SHELL in HOME, sourcing the hook of the HOOKS
    directory when HOOKED; returns its argv and environment (BASE_ENV with
    the build's quarn and quarn-emit first on PATH, no SSH session)."""
    os.makedirs(home, exist_ok=True)
    env = dict(base_env, PATH=os.path.join(build, "cli") + ":" + os.environ["PATH"], TERM="dumb",
               HISTFILE=os.path.join(home, "history"))
    for k in ("SSH_TTY", "SSH_CONNECTION", "SSH_CLIENT", "QUARN_SSH_ANNOUNCED", "PROMPT_COMMAND"):
        env.pop(k, None)
    if shell == "bash":
        with open(os.path.join(home, "rc"), "w") as f:
            f.write("PS1='QP\\#> '\n" + (f"source '{hooks}/shell-hook.sh'\n" if hooked else ""))
        return ["bash", "--noprofile", "--rcfile", os.path.join(home, "rc"), "-i"], env
    if shell == "zsh":
        with open(os.path.join(home, ".zshrc"), "w") as f:
            f.write("PS1='QP%!> '\n" + (f"source '{hooks}/shell-hook.sh'\n" if hooked else ""))
        env["ZDOTDIR"] = home
        return ["zsh", "-i"], env
    os.makedirs(os.path.join(home, "fish"), exist_ok=True)
    os.makedirs(os.path.join(home, "data", "fish", "generated_completions"), exist_ok=True)
    with open(os.path.join(home, "fish", "config.fish"), "w") as f:
        f.write("set -g qp_n 0\nfunction qp_count --on-event fish_postexec; set -g qp_n (math $qp_n + 1); end\n"
                "function fish_prompt; printf 'QP%s> ' $qp_n; end\nfunction fish_greeting; end\n" +
                (f"source '{hooks}/shell-hook.fish'\n" if hooked else ""))
    env["XDG_CONFIG_HOME"] = home
    env["XDG_DATA_HOME"] = os.path.join(home, "data")
    return ["fish", "-i"], env


class PtyShell:
    """An interactive shell on a pseudo-terminal, started in CWD."""

    def __init__(self, argv, env, cwd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            os.execvpe(argv[0], argv, env)
        self.out = bytearray()
        self.last = -1

    def wait_prompt(self, seconds=60):
        """Waits for a prompt with a number above the last one seen."""
        end = time.time() + seconds
        while time.time() < end:
            numbers = [int(n) for n in PROMPT.findall(self.out[-200:])]
            if numbers and max(numbers) > self.last:
                self.last = max(numbers)
                return True
            r, _, _ = select.select([self.fd], [], [], 1)
            if r:
                try:
                    data = os.read(self.fd, 65536)
                except OSError:
                    return False
                if not data:
                    return False
                self.out.extend(data)
        return False

    def type(self, line):
        os.write(self.fd, line.encode() + b"\r")

    def close(self):
        """Types `exit` and waits for the shell to end."""
        self.type("exit")
        end = time.time() + 20
        while time.time() < end:
            r, _, _ = select.select([self.fd], [], [], 0.2)
            if r:
                try:
                    if not os.read(self.fd, 65536):
                        break
                except OSError:
                    break
        os.waitpid(self.pid, 0)
        os.close(self.fd)
