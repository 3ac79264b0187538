"""
Command: filings

Category: Fundamentals

Usage:
    filings <symbol> [type]
    filings <symbol> detail <accession_number>

Examples:
    filings AAPL                                # List all recent SEC filings
    filings AAPL 10-K                           # List 10-K filings (annual reports)
    filings AAPL 10-Q                           # List 10-Q filings (quarterly reports)
    filings AAPL 8-K                            # List 8-K filings (current reports)
    filings MSFT 10-K                           # Filter by form type
    filings AAPL detail 0000320193-24-000123    # Filing detail
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpSecFiling(velkor.cmds.base.IOp):
    """
    SEC EDGAR filing listing.

        Lists the SEC EDGAR filings (10-K, 10-Q, 8-K, etc.) of any publicly traded US company,
        straight from SEC EDGAR through edgartools. Two modes: list mode (the default, with an
        optional form type filter) and detail mode (one filing by its accession number).
        No broker gateway is needed. SEC asks for a contact: the e-mail address in
        VELKOR_EDGAR_EMAIL is declared.

        Usage:
            filings <symbol> [type_arg]
            filings <symbol> detail <accession_number>

        Parameters:
            symbol:           Stock symbol
            type_arg:         Filing type: 10-K, 10-Q, 8-K, or 'detail' (optional)
            accession_number: SEC EDGAR accession number (for detail mode)

        Returns:
            List mode: symbol, count, filings[form, filing_date, period_of_report,
                accession_number, is_xbrl, is_inline_xbrl, size, primary_document]
            Detail mode: symbol, company, form, filing_date, exhibits[number, description]

        Examples:
            filings AAPL
            filings AAPL 10-K
            filings AAPL 10-Q
            filings AAPL 8-K
            filings AAPL detail 0000320193-24-000123
    """

    symbol: object = dataclasses.field(init=False)
    type_arg: object = dataclasses.field(init=False)
    accession: object = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = ...

    __command_category__: str = 'Fundamentals'

    __command_names__: list = ['filings']
