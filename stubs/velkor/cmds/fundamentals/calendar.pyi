"""
Command: calendar

Category: Fundamentals
"""

from collections.abc import Coroutine
import dataclasses

import loguru._logger

import velkor.cmds.base
from velkor.cmds.base import IOp as IOp, command as command


logger: loguru._logger.Logger = ...

NASDAQ_IPO_URL: str = 'https://api.nasdaq.com/api/ipo/calendar'

CALENDAR_MAX_DAYS: int = 3660

@dataclasses.dataclass
class IOpCalendar(velkor.cmds.base.IOp):
    """
    Multi-mode financial calendar — trading days, economic releases, earnings, IPOs.

        Modes:
            trading     Trading days of an exchange: sessions, opening and closing times,
                        midday breaks, holidays (default mode)
            econ        Economic data releases with impact level, forecast, actual, previous
            earnings    Earnings dates with EPS estimates and actuals
            ipo         Initial public offerings
            Any other first word is an exchange code in trading mode, so "trading" may be left out.

        Usage:
            calendar [mode] [argument] [from] [to]

        Parameters:
            mode:     trading (default) | econ | earnings | ipo, or an exchange code
            argument: trading: exchange code (SSE, HKEX, NASDAQ, ...)
                      econ: impact filter high | medium | low
                      earnings: stock symbol (AAPL, GOOGL, ...)
                      ipo: not used
            from:     start date YYYY-MM-DD (default: today)
            to:       end date YYYY-MM-DD (default: today + 7 days; earnings with a symbol: today + 90 days)

        Default date ranges:
            from = today, to = today + 7 days; earnings with a symbol: to = today + 90 days.

        Response features:
            trading:  opening and closing times in the exchange's zone and in yours
                      (VELKOR_TIMEZONE), midday breaks, holidays in the span, next holiday
            econ:     UTC and local times, currency, impact; only populated impact levels are
                      returned, unpopulated ones are skipped silently
            earnings: timing bmo (before the open), dmh (during market hours), amc > 16ET
            ipo:      priced, filed and upcoming offerings, sorted by date

        Returns:
            trading:  mode, exchange, timezone, timezone_user, from, to, days[date,
                      is_trading_day, market_open, market_close, market_open_user,
                      market_close_user, has_break, break_start, break_end, is_holiday],
                      next_holiday, holidays
            econ:     mode, from, to, economicCalendar[event, time, timeLocal, currency, impact,
                      forecast, actual, previous], impactFilter
            earnings: mode, from, to, earningsCalendar[symbol, name, date, epsEstimate, epsActual,
                      surprise, timing, marketCap]; with a symbol: mode, symbol, earningsCalendar,
                      revenueEstimate, revenueActual
            ipo:      mode, from, to, ipoCalendar[symbol, name, date, price, numberOfShares,
                      exchange, status]

        Data source:
            trading:  the exchange-calendar package (pandas_market_calendars)
            econ:     the forexfactory package (cached release data)
            earnings: the yfinance package
            ipo:      the Nasdaq IPO calendar service (VELKOR_NASDAQ_URL)

        Notes:
            The default exchange comes from VELKOR_EXCHANGE (NYSE); your time zone from
            VELKOR_TIMEZONE. Common exchange codes: NYSE, NASDAQ, SSE, HKEX, XKRX, XTKS, EUREX, LSE.
            econ mode needs the forexfactory package.
            earnings mode uses the yfinance package; its bulk calendar (a span without a symbol)
            may be rate-limited by Yahoo Finance.

        Examples:
            calendar                                        # NYSE, this week
            calendar trading                                # the same
            calendar trading SSE                            # Shanghai, this week
            calendar trading XKRX 2026-06-29 2026-07-04     # Korea, a given span
            calendar HKEX                                   # exchange shorthand
            calendar SSE 2026-06-01                         # exchange shorthand for a single day
            calendar econ                                   # all releases this week
            calendar econ high                              # high-impact releases this week
            calendar econ high 2026-06                      # high-impact events of June 2026
            calendar earnings                               # earnings this week
            calendar earnings AAPL                          # AAPL over the next 90 days
            calendar earnings AAPL 2026-07-01 2026-07-31    # AAPL in July
            calendar ipo                                    # IPOs this week
    """

    mode: object = dataclasses.field(init=False)
    from_: object = dataclasses.field(init=False)
    to_: object = dataclasses.field(init=False)
    symbol: object = dataclasses.field(init=False)
    impact: object = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = ...

    __command_category__: str = 'Fundamentals'

    __command_names__: list = ['calendar']
