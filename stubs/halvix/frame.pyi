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

def tableText(columns: object, index: object, rows: object, width: object | None = None) -> str:
    """
    The text pandas shows for a frame of `rows` (each a sequence of cells, one a column) as
    objects under `columns` and the labels `index`, at `width` characters (default: the
    terminal's), laid out without pandas.
    """

def printTable(columns: object, index: object, rows: object, caption: object | None = '', level: object | None = 'FRAME') -> None:
    """
    printFrame of a table of rows of cells (`tableText` at the terminal's width), without pandas.
    """
