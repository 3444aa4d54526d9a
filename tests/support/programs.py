"""What the Python tests and benchmarks that run the real programs share:
a bounded wait for a condition, and a program run with its output in a
log file.

    sys.path.insert(0, <repository>/tests/support)
    import programs
"""
import signal
import subprocess
import time


def wait_for(condition, limit=10.0, step=0.05):
    """The first true value of `condition` within `limit` seconds, else its last value."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


class Program:
    """A program in a session of its own, its standard output and error
    appended to a log file."""

    def __init__(self, args, log_path, env=None):
        self.log_path = log_path
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=self.log, env=env, start_new_session=True)

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        """Interrupts the program as Ctrl+C would, kills it after 10 s."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.log.close()
