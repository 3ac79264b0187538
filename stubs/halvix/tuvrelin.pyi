"""
A pool of worker processes running one function over argument tuples from a shared queue.
"""



class BackgroundProcessPool:
    """
    Runs `target_function` in worker processes over submitted argument tuples.

        with BackgroundProcessPool(work, max_workers=4) as submit:
            submit((1, 2))

    Without `max_workers` the pool starts round(processors x cpu_multiple) workers (at least one);
    leaving the scope lets every submitted task finish. A None target makes a pool that does nothing.
    """

    def __init__(self, target_function: object | None, cpu_multiple: object | None = 1.0, max_workers: object | None = None) -> None: ...

    def __enter__(self) -> object:
        """Starts the workers; answers the submit operation."""

    def __exit__(self, *args) -> object:
        """Lets every submitted task finish, stops the workers, closes the queue."""
