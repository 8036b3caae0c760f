"""Checks shared by the demo's tests: images decoded with ffmpeg, processes with a time limit."""
import subprocess
import threading


def gray_pixels(image_path):
    """The image's pixels as 8-bit gray values (ffmpeg decodes it)."""
    run = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", image_path, "-frames:v", "1",
                          "-f", "rawvideo", "-pix_fmt", "gray", "-"], capture_output=True, check=True)
    return run.stdout


def blankness(image_path):
    """(distinct gray levels, standard deviation): a flat or empty picture has few and ~0."""
    pixels = gray_pixels(image_path)
    if not pixels:
        return 0, 0.0
    mean = sum(pixels) / len(pixels)
    variance = sum((p - mean) ** 2 for p in pixels[::7]) / len(pixels[::7])
    return len(set(pixels)), variance ** 0.5


def looks_like_a_picture(image_path):
    distinct, deviation = blankness(image_path)
    return distinct >= 16 and deviation >= 10.0


class Checks:
    """Collects failed expectations so that one run reports all of them."""

    def __init__(self):
        self.failures = []

    def expect(self, condition, message):
        if not condition:
            self.failures.append(message)
            print("FAILED: " + message, flush=True)
        return condition

    def report(self):
        if self.failures:
            print("%d expectation(s) failed" % len(self.failures))
            return 1
        print("all expectations met")
        return 0


class LineReader:
    """Collects a process's standard output lines on a thread; wait_for() finds a line by prefix."""

    def __init__(self, proc):
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, args=(proc,), daemon=True).start()

    def _read(self, proc):
        for line in proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)  # end of output
            self.cond.notify_all()

    def wait_for(self, prefix, timeout):
        with self.cond:
            found = self.cond.wait_for(lambda: any(l is None or l.startswith(prefix) for l in self.lines), timeout)
            if not found:
                return None
            return next((l for l in self.lines if l is not None and l.startswith(prefix)), None)

    def text(self):
        with self.cond:
            return "\n".join(l for l in self.lines if l is not None)
