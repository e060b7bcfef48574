"""jb2.batch on a LocalCluster of two worker processes on 127.0.0.1: the outputs are the files
jb2 encode -o writes, failures are listed per file with jb2's message, bad requests are refused
before any work is sent, the command line, and a worker killed mid-file: no partial file, and
every output right after Dask's retry."""

import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest
from distributed import Client

import jb2
import jb2.batch
from conftest import SAMPLE_PAGE, noise_page, write_pbm

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


@pytest.fixture(scope="module")
def client():
    with jb2.batch.local_cluster(workers=2) as cluster, Client(cluster) as connected:
        yield connected


@pytest.fixture
def inputs(tmp_path):
    """Three PBM pages and the sample PNG, in tmp_path/in."""
    folder = tmp_path / "in"
    folder.mkdir()
    paths = [str(write_pbm(folder / f"page{i}.pbm", noise_page(90 + i, 130, seed=i)))
             for i in range(3)]
    shutil.copy(SAMPLE_PAGE, folder / "sample.png")
    return paths + [str(folder / "sample.png")]


def output_dir(tmp_path, name):
    path = tmp_path / name
    path.mkdir()
    return str(path)


def files(directory):
    return sorted(os.listdir(directory))


@pytest.mark.parametrize("format,options,flags", [
    ("jb2", {}, []),
    ("jb2", {"template": "auto", "dpi": (300, 300)}, ["--template", "auto", "--dpi", "300"]),
    ("pdf", {"template": 1}, ["--template", "1"]),
])
def test_outputs_are_what_jb2_encode_writes(tmp_path, cli, client, inputs, format, options,
                                            flags):
    expected = output_dir(tmp_path, "cli")
    cli("encode", "--quiet", "-o", expected, "--format", format, *flags, *inputs)
    out = output_dir(tmp_path, "out")
    progress = []
    summary = jb2.batch.convert(inputs, out, client, format=format,
                                on_progress=lambda *done: progress.append(done), **options)
    assert summary.ok and summary.files == 4
    assert progress == sorted(progress) and progress[-1] == (4, 4)
    assert files(out) == files(expected) == sorted(
        os.path.splitext(os.path.basename(path))[0] + "." + format for path in inputs)
    for name in files(out):
        with open(os.path.join(out, name), "rb") as mine, \
                open(os.path.join(expected, name), "rb") as theirs:
            assert mine.read() == theirs.read(), name
    assert summary.outputs == [os.path.join(out, name) for name in files(out)]
    assert summary.bytes_out == sum(os.path.getsize(path) for path in summary.outputs)
    assert summary.bytes_in == sum(os.path.getsize(path) for path in inputs)
    assert summary.pixels == 90 * 130 + 91 * 130 + 92 * 130 + 1357 * 420
    assert "4 files (0 failed)" in str(summary)


def test_the_summary_counts_one_file_in_the_singular():
    assert str(jb2.batch.Summary(files=1)).startswith("jb2 batch: 1 file (0 failed), ")
    assert "1 of 1 file done" in str(jb2.batch.Summary(files=1, done=1, interrupted=True))
    assert str(jb2.batch.Summary(files=1200)).startswith("jb2 batch: 1,200 files (0 failed)")


def test_failures_are_listed_per_file_with_the_message_of_jb2(tmp_path, cli, client, inputs):
    broken = tmp_path / "in" / "broken.png"
    broken.write_bytes(b"\x89PNG\r\n\x1a\n but no more")
    missing = str(tmp_path / "in" / "missing.pbm")
    batch = [inputs[0], str(broken), missing, inputs[1]]
    reported = []
    out = output_dir(tmp_path, "out")
    summary = jb2.batch.convert(batch, out, client, on_failure=reported.append)
    assert [failure.input for failure in summary.failures] == [str(broken), missing]
    assert sorted(reported, key=lambda failure: batch.index(failure.input)) == summary.failures
    for failure in summary.failures:
        done = cli("encode", failure.input, tmp_path / "x.jb2", check=False)
        assert done.stderr == f"jb2: {failure.message}\n"
    assert files(out) == ["page0.jb2", "page1.jb2"]
    assert not summary.ok and "4 files (2 failed)" in str(summary)


@pytest.mark.parametrize("error,request_", [
    (ValueError, lambda inputs, out: jb2.batch.convert(inputs + inputs[:1], out)),
    (ValueError, lambda inputs, out: jb2.batch.convert(inputs, inputs[0])),  # a file, not a dir
    (ValueError, lambda inputs, out: jb2.batch.convert(inputs, out, format="png")),
    (ValueError, lambda inputs, out: jb2.batch.convert(inputs, out, template=9)),
    (ValueError, lambda inputs, out: jb2.batch.convert(inputs, out, format="pdf", tpgdon=True)),
    (TypeError, lambda inputs, out: jb2.batch.convert(inputs, out, templte=1)),
    (TypeError, lambda inputs, out: jb2.batch.convert(inputs, out, max_pixels=-1)),
    (TypeError, lambda inputs, out: jb2.batch.convert(inputs[0], out)),
    (TypeError, lambda inputs, out: jb2.batch.convert([inputs[0], None], out)),
])
def test_bad_requests_are_refused_before_any_work(tmp_path, inputs, error, request_):
    out = output_dir(tmp_path, "out")
    with pytest.raises(error):
        request_(inputs, out)  # no client: a local cluster would start only after the checks
    assert files(out) == []


def test_the_output_directory_is_created(tmp_path, client, inputs):
    out = os.path.join(output_dir(tmp_path, "out"), "new", "deeper")
    summary = jb2.batch.convert(inputs[:1], out, client)
    assert summary.ok and files(out) == ["page0.jb2"]


def run_batch(*args):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-m", "jb2.batch", *map(str, args)],
                          capture_output=True, text=True, timeout=120, env=environment)


def test_relative_paths_are_the_client_s_not_the_workers(tmp_path, client, inputs, monkeypatch):
    # The workers run in another folder; the client's relative names mean its own folder.
    monkeypatch.chdir(tmp_path)
    os.mkdir("out")
    summary = jb2.batch.convert([os.path.join("in", "page0.pbm"), "in/sample.png"], "out",
                                client)
    assert summary.ok, summary.failures
    assert files(tmp_path / "out") == ["page0.jb2", "sample.jb2"]
    assert summary.outputs == [str(tmp_path / "out" / "page0.jb2"),
                               str(tmp_path / "out" / "sample.jb2")]


def test_a_plain_script_without_a_main_guard_runs(tmp_path, inputs):
    script = tmp_path / "plain.py"
    script.write_text(
        "import jb2.batch\n"
        f"summary = jb2.batch.convert({inputs[:2]!r}, 'out', workers=2)\n"
        "print(summary)\n")
    os.mkdir(tmp_path / "out")
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120, env=environment)
    assert done.returncode == 0, done.stderr
    assert done.stdout.count("2 files (0 failed)") == 1 and "Traceback" not in done.stderr
    assert files(tmp_path / "out") == ["page0.jb2", "page1.jb2"]


@pytest.mark.parametrize("worker,message", [
    ("#!/bin/sh\necho cannot start >&2\nexit 7\n", r"exited while starting \(status 7\)"
                                                    r"[\s\S]*cannot start"),
    ("#!/bin/sh\nexec sleep 60\n", r"0 of 2 workers of the local cluster joined in 1 s"),
])
def test_a_cluster_that_does_not_start_fails_within_the_timeout(tmp_path, monkeypatch, inputs,
                                                                worker, message):
    program = tmp_path / "worker.sh"
    program.write_text(worker)
    program.chmod(0o755)
    monkeypatch.setattr(sys, "executable", str(program))  # what the workers are started with
    started = time.monotonic()
    with pytest.raises(jb2.batch.ClusterStartError, match=message):
        jb2.batch.convert(inputs, output_dir(tmp_path, "out"), workers=2, start_timeout=1)
    assert time.monotonic() - started < 15
    assert files(tmp_path / "out") == []


def test_ctrl_c_ends_the_command_quietly_with_what_was_done(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    pages = [str(write_pbm(folder / f"big{i}.pbm", noise_page(3000, 3000, seed=i)))
             for i in range(12)]
    out = output_dir(tmp_path, "out")
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    command = subprocess.Popen([sys.executable, "-m", "jb2.batch", "-j", "2", "-o", out,
                                "--optimize=max", *pages], stderr=subprocess.PIPE, text=True,
                               env=environment)
    deadline = time.monotonic() + 90
    while (not [name for name in os.listdir(out) if name.endswith(".jb2")]
           and time.monotonic() < deadline and command.poll() is None):
        time.sleep(0.01)
    command.send_signal(signal.SIGINT)
    stderr = command.communicate(timeout=60)[1]
    assert command.returncode == 130, stderr
    assert "Traceback" not in stderr and len(stderr.splitlines()) <= 3, stderr
    assert re.search(r"^jb2 batch: interrupted, \d+ of 12 files done \(0 failed\)", stderr, re.M)
    # The workers are stopped, and what they were writing is gone.
    assert os.listdir(out) and not [name for name in os.listdir(out) if ".tmp-" in name]


def test_command_line(tmp_path, client, inputs):
    out = output_dir(tmp_path, "out")
    done = run_batch("--scheduler", client.scheduler.address, "-o", out, "--template", "2",
                     "--quiet", *inputs)
    assert done.returncode == 0, done.stderr
    assert files(out) == ["page0.jb2", "page1.jb2", "page2.jb2", "sample.jb2"]
    assert all(jb2.info(os.path.join(out, name)).template == 2 for name in files(out))

    local = output_dir(tmp_path, "local")
    done = run_batch("-j", "2", "-o", local, "--format", "pdf", inputs[0],
                     tmp_path / "in" / "missing.png")
    assert done.returncode == 1
    assert "jb2: " + str(tmp_path / "in" / "missing.png") + ": cannot open" in done.stderr
    assert "2 files (1 failed)" in done.stderr
    assert files(local) == ["page0.pdf"]

    for usage in (["-o", out, "--template", "5", inputs[0]], [inputs[0]],
                  ["-o", out, inputs[0], inputs[0]], ["-j", "0", "-o", out, inputs[0]]):
        assert run_batch(*usage).returncode == 2


def test_a_worker_killed_mid_file_leaves_no_partial_file_and_the_retry_writes_it(tmp_path, cli):
    big = str(write_pbm(tmp_path / "big.pbm", noise_page(6000, 6000, seed=11)))
    small = [str(write_pbm(tmp_path / f"small{i}.pbm", noise_page(50, 60, seed=i)))
             for i in range(4)]
    out = output_dir(tmp_path, "out")
    target = os.path.join(out, "big.jb2")
    # The host library writes .big.jb2.tmp-PID-N-N in the output directory, PID the writer's.
    writing = re.compile(r"\.big\.jb2\.tmp-(\d+)-\d+-\d+")
    with jb2.batch.local_cluster(workers=2) as cluster, Client(cluster) as connected:
        workers = set(connected.run(os.getpid).values())
        result = {}
        batch = threading.Thread(
            target=lambda: result.update(summary=jb2.batch.convert([big] + small, out, connected)))
        batch.start()
        killed = None
        deadline = time.monotonic() + 60
        while killed is None and batch.is_alive() and time.monotonic() < deadline:
            for name in os.listdir(out):
                match = writing.fullmatch(name)
                if match and int(match.group(1)) in workers:
                    killed = int(match.group(1))
                    os.kill(killed, signal.SIGKILL)
                    # Killed mid-file: the target does not exist, only the temporary file.
                    assert not os.path.exists(target)
                    break
            time.sleep(0.001)
        batch.join(120)
        assert not batch.is_alive()
    assert killed is not None, "the big file was done before its worker could be killed"
    summary = result["summary"]
    assert summary.ok, summary.failures
    assert files(out) == ["big.jb2", "small0.jb2", "small1.jb2", "small2.jb2", "small3.jb2"]
    cli("encode", big, tmp_path / "expected.jb2")
    with open(target, "rb") as mine, open(tmp_path / "expected.jb2", "rb") as theirs:
        assert mine.read() == theirs.read()


def test_a_multi_page_tiff_becomes_numbered_jbig2_files_or_one_pdf(tmp_path, client,
                                                                    multi_page_tiff, inputs):
    tiff, pages = multi_page_tiff
    out = output_dir(tmp_path, "out")
    summary = jb2.batch.convert([tiff, inputs[0]], out, client)
    assert summary.ok, summary.failures
    assert files(out) == ["multi-0001.jb2", "multi-0002.jb2", "multi-0003.jb2", "page0.jb2"]
    for number, pixels in enumerate(pages, start=1):
        path = os.path.join(out, f"multi-{number:04d}.jb2")
        assert (jb2.read(path) == pixels).all()
        assert jb2.info(path).dpi == (200, 200)

    documents = output_dir(tmp_path, "pdf")
    summary = jb2.batch.convert([tiff], documents, client, format="pdf")
    if not summary.ok and "not built yet" in summary.failures[0].message:
        pytest.skip(summary.failures[0].message)
    assert summary.ok, summary.failures
    assert files(documents) == ["multi.pdf"]
    assert summary.pixels == sum(page.size for page in pages)
    if shutil.which("pdfinfo"):
        info = subprocess.run(["pdfinfo", os.path.join(documents, "multi.pdf")],
                              capture_output=True, text=True).stdout
        assert re.search(r"^Pages:\s+3$", info, re.M), info


def test_a_page_of_a_multi_page_input_meeting_another_input_is_refused(tmp_path, multi_page_tiff,
                                                                        inputs):
    tiff, _ = multi_page_tiff
    clash = tmp_path / "multi-0002.pbm"
    shutil.copy(inputs[0], clash)
    out = output_dir(tmp_path, "out")
    with pytest.raises(ValueError, match="multi-0002.jb2"):
        jb2.batch.convert([tiff, str(clash)], out)  # refused before a cluster starts
    assert files(out) == []


def test_the_command_draws_a_progress_bar_on_a_terminal(tmp_path, client, inputs):
    import pty

    out = output_dir(tmp_path, "out")
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    controller, terminal = pty.openpty()
    command = subprocess.Popen([sys.executable, "-m", "jb2.batch", "--scheduler",
                                client.scheduler.address, "-o", out, *inputs],
                               stdin=subprocess.DEVNULL, stdout=terminal, stderr=terminal,
                               env=environment)
    os.close(terminal)
    shown = b""
    while True:
        try:
            data = os.read(controller, 4096)
        except OSError:  # the command ended and closed the terminal
            break
        if not data:
            break
        shown += data
    os.close(controller)
    assert command.wait(60) == 0
    text = shown.decode()
    assert "\r\x1b[K[" + "#" * 30 + "] 4/4 files" in text
    # Cleared before the summary, which ends the output.
    assert re.search(r"\r\x1b\[Kjb2 batch: 4 files \(0 failed\), [^\r\n]*\r?\n$", text), text
    assert "Traceback" not in text


@pytest.mark.skipif(not shutil.which("taskset") or not hasattr(os, "sched_getaffinity"),
                    reason="needs taskset and a CPU affinity mask")
def test_the_default_workers_are_the_processors_the_affinity_mask_allows():
    # A process limited to one processor (taskset, a container's cpuset) starts one worker,
    # not one for every processor of the machine.
    probe = ("from jb2.batch._cluster import usable_processors; import os; "
             "print(usable_processors(), os.cpu_count())")
    done = subprocess.run(["taskset", "-c", "0", sys.executable, "-c", probe],
                          capture_output=True, text=True, timeout=60, check=True)
    usable, online = map(int, done.stdout.split())
    assert usable == 1
    assert online >= usable
