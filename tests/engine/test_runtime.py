"""Each engine owns a runtime whose worker threads carry the runtime's name
and are joined when the engine goes."""
import gc
import os
import pathlib

from _graphql import SchemaEngine

NAME = "zarnic-lite-graphql"[:15]  # the kernel keeps 15 bytes of a thread name


def runtime_threads():
    names = []
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            names.append((task / "comm").read_text().strip())
        except FileNotFoundError:
            pass  # the thread ended while we looked
    return names.count(NAME)


def test_workers_start_with_the_engine_and_stop_with_it():
    gc.collect()  # engines of earlier tests may still sit in reference cycles
    before = runtime_threads()
    engines = [SchemaEngine(), SchemaEngine.build("[]")]
    per_engine = (runtime_threads() - before) // 2
    assert per_engine == os.cpu_count()  # one worker per processor
    del engines
    gc.collect()
    assert runtime_threads() == before


def test_the_creating_thread_keeps_its_name():
    import threading
    comm = pathlib.Path(f"/proc/self/task/{threading.get_native_id()}/comm")
    before = comm.read_text()
    engine = SchemaEngine()
    assert comm.read_text() == before
    del engine
