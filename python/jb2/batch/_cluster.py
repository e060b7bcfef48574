"""The local cluster of jb2.batch: a Dask scheduler in this process and worker processes on
127.0.0.1 that run ``python3 -m distributed.cli.dask_worker``.

The workers are programs of their own, not children made by multiprocessing, so they never
import the caller's script again: a plain script without ``if __name__ == "__main__":`` works.
They run in their own session (Ctrl-C reaches this process only, which then stops them), write
their logs to files unless asked to show them, and their start is bounded: a worker that exits
or does not join within the timeout stops the start with an error saying so.
"""

import logging
import os
import subprocess
import sys
import tempfile
import time

import jb2

#: Seconds a worker may take to join the scheduler.
DEFAULT_START_TIMEOUT = 60.0
# Seconds a worker waits for a scheduler that went away before it exits (this process killed).
_DEATH_TIMEOUT = 30


def usable_processors():
    """The processors this process may run on: its CPU affinity mask where the system has one
    (taskset, a container's cpuset limit it), else the processors online."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0)) or 1
    return os.cpu_count() or 1


class ClusterStartError(RuntimeError):
    """The local cluster did not start: a worker exited or did not join in time."""


def _worker_environment():
    """This environment with the jb2 package's folder first on the workers' path."""
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(jb2.__file__)))
    environment = dict(os.environ)
    paths = [package_root] + [path for path in environment.get("PYTHONPATH", "").split(
        os.pathsep) if path and path != package_root]
    environment["PYTHONPATH"] = os.pathsep.join(paths)
    return environment


def _last_lines(path, count=8):
    try:
        with open(path, errors="replace") as log:
            return "".join(log.readlines()[-count:]).rstrip()
    except OSError:
        return ""


class LocalCluster:
    """A scheduler on 127.0.0.1 and `workers` worker processes of one thread each (default: one
    a processor this process may run on). Use it as a context manager, and pass it (or its ``scheduler_address``) to
    ``distributed.Client``. verbose: the scheduler's and the workers' logs go to standard error;
    otherwise only the scheduler's errors do, and the workers' logs to files that a failed start
    quotes."""

    def __init__(self, workers=None, *, start_timeout=DEFAULT_START_TIMEOUT, verbose=False):
        from distributed import LocalCluster as SchedulerOnly

        self.workers = workers or usable_processors()
        self._processes = []
        self._logs = tempfile.TemporaryDirectory(prefix="jb2-batch-")
        # The scheduler's HTTP server (health checks; a dashboard where Bokeh is installed)
        # listens on a free loopback port too, not on 8787 or every interface.
        self._scheduler = SchedulerOnly(
            n_workers=0, processes=False, protocol="tcp://", host="127.0.0.1",
            dashboard_address=None, scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
            silence_logs=logging.INFO if verbose else logging.CRITICAL)
        try:
            self._start_workers(start_timeout, verbose)
        except BaseException:
            self.close()
            raise

    @property
    def scheduler_address(self):
        return self._scheduler.scheduler_address

    @property
    def scheduler(self):
        return self._scheduler.scheduler

    # distributed.Client reads these of a cluster object it is given.
    @property
    def status(self):
        return self._scheduler.status

    @property
    def dashboard_link(self):
        return self._scheduler.dashboard_link

    def _start_workers(self, start_timeout, verbose):
        command = [sys.executable, "-m", "distributed.cli.dask_worker", self.scheduler_address,
                   "--nthreads", "1", "--nworkers", "1", "--no-nanny", "--host", "127.0.0.1",
                   "--dashboard-address", "127.0.0.1:0", "--death-timeout",
                   str(_DEATH_TIMEOUT)]
        environment = _worker_environment()
        for number in range(self.workers):
            log = os.path.join(self._logs.name, f"worker-{number}.log")
            with open(log, "wb") as output:
                self._processes.append((subprocess.Popen(
                    command + ["--name", f"jb2-worker-{number}"], env=environment,
                    stdin=subprocess.DEVNULL, stdout=None if verbose else output,
                    stderr=None if verbose else output, start_new_session=True), log))
        deadline = time.monotonic() + start_timeout
        while len(self.scheduler.workers) < self.workers:
            for process, log in self._processes:
                if process.poll() is not None:
                    raise ClusterStartError(
                        f"jb2 batch: a worker of the local cluster exited while starting "
                        f"(status {process.returncode}); its last lines:\n{_last_lines(log)}")
            if time.monotonic() > deadline:
                raise ClusterStartError(
                    f"jb2 batch: {len(self.scheduler.workers)} of {self.workers} workers of the "
                    f"local cluster joined in {start_timeout:g} s; give start_timeout= (the "
                    "command's --start-timeout) more seconds on a slow machine")
            time.sleep(0.02)

    def close(self, grace=5.0):
        """Stops the workers (SIGTERM, then SIGKILL after `grace` seconds; at once with
        grace=0) and the scheduler."""
        for process, _ in self._processes:
            if process.poll() is None:
                process.terminate() if grace > 0 else process.kill()
        for process, _ in self._processes:
            try:
                process.wait(grace)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self._processes = []
        self._scheduler.close()
        self._logs.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, kind, *exception):
        # After Ctrl-C nobody waits for a worker's file: the caller removes what it leaves.
        self.close(grace=0 if kind is not None and issubclass(kind, KeyboardInterrupt) else 5.0)
