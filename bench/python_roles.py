"""The Python roles of zpbench python (started by zpbench, through its queue roles, as
``PYTHON python_roles.py ROLE SIZE`` with ZPBENCH_QUEUE_NAME and ZPBENCH_QUEUE_COUNT set).

python-consumer   says "ready", gets elements (waiting) until a one-byte stop marker b"S", then
                  says "count first last" (nanoseconds of the monotonic clock, which zpbench's
                  steady clock reads too), counting only data elements
python-producer   puts COUNT elements of SIZE bytes (one bytes object, as a producer of Python
                  objects would)
python-stopper    puts COUNT stop markers
mp-stream         the same transfer through a multiprocessing.Queue between two processes that it
                  forks: a consumer (which says "ready" and then "count first last") and a producer
"""

import multiprocessing
import os
import sys
import time

STOP = b"S"


def consume(get) -> None:
    print("ready", flush=True)
    count, first, last = 0, 0, 0
    while True:
        data = get()
        if data == STOP:
            break
        last = time.monotonic_ns()
        if count == 0:
            first = last
        count += 1
    print(count, first, last, flush=True)


def produce(put, size: int, count: int) -> None:
    data = b"q" * size
    for _ in range(count):
        put(data)


def main(role: str, size: int) -> None:
    count = int(os.environ.get("ZPBENCH_QUEUE_COUNT", "0"))
    if role == "mp-stream":
        context = multiprocessing.get_context("fork")
        queue = context.Queue()
        consumer = context.Process(target=consume, args=(queue.get,))
        consumer.start()
        producer = context.Process(target=lambda: (produce(queue.put, size, count), queue.put(STOP)))
        producer.start()
        producer.join()
        consumer.join()
        sys.exit(producer.exitcode or consumer.exitcode)
    import zorpapi
    queue = zorpapi.Queue(os.environ["ZPBENCH_QUEUE_NAME"].split(",")[0])
    if role == "python-consumer":
        consume(lambda: queue.get().data)
    elif role == "python-producer":
        produce(queue.put, size, count)
    elif role == "python-stopper":
        for _ in range(count):
            queue.put(STOP)
    else:
        sys.exit(2)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
