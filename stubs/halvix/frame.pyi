"""
Tables (pandas data frames) printed into the log at the terminal's width.
"""



def setupLogger() -> None:
    """
    Register the log level FRAME (severity 25) for table text; call once per process.
    """

def printFrame(df: object | None, caption: object | None = '', headers: object | None = None, level: object | None = 'FRAME') -> None:
    """
    Log the row count of `df` (with an optional caption) at INFO, then the table at `level`,
    whole or in chunks of `headers` rows that each repeat the column headers.
    """
