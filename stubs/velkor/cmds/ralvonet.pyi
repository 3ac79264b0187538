"""
The operation map OP_MAP (category -> command word -> command class) of every command.
"""

import velkor.cmds.automation.auto
import velkor.cmds.automation.crandiv
import velkor.cmds.automation.drommel
import velkor.cmds.automation.gostrina
import velkor.cmds.automation.hapsterk
import velkor.cmds.automation.lumbrix
import velkor.cmds.automation.mubrelt
import velkor.cmds.automation.oskaret
import velkor.cmds.automation.ostravel
import velkor.cmds.automation.sorvenna
import velkor.cmds.automation.zeddomar
from velkor.cmds.base import IOp as IOp, command as command
from velkor.cmds.dispatch import Dispatch as Dispatch
import velkor.cmds.fundamentals.calendar
import velkor.cmds.fundamentals.consensus
import velkor.cmds.fundamentals.earnings
import velkor.cmds.fundamentals.filing
import velkor.cmds.fundamentals.financial
import velkor.cmds.fundamentals.fundamental
import velkor.cmds.fundamentals.investors
import velkor.cmds.fundamentals.news
import velkor.cmds.fundamentals.operating
import velkor.cmds.fundamentals.orvastel
import velkor.cmds.fundamentals.pelvantry
import velkor.cmds.fundamentals.sec
import velkor.cmds.fundamentals.tembrisk
import velkor.cmds.fundamentals.varniquet
import velkor.cmds.indicators.advice
import velkor.cmds.indicators.dex
import velkor.cmds.indicators.dge
import velkor.cmds.indicators.drestavine
import velkor.cmds.indicators.dunmarrow
import velkor.cmds.indicators.gex
import velkor.cmds.indicators.reporter
import velkor.cmds.indicators.straddle
import velkor.cmds.market_data.add
import velkor.cmds.market_data.align
import velkor.cmds.market_data.bexilt
import velkor.cmds.market_data.chain
import velkor.cmds.market_data.depth
import velkor.cmds.market_data.info
import velkor.cmds.market_data.kline
import velkor.cmds.market_data.prequalify
import velkor.cmds.market_data.quote
import velkor.cmds.market_data.range
import velkor.cmds.market_data.remove
import velkor.cmds.orders.buy
import velkor.cmds.orders.cancel
import velkor.cmds.orders.evict
import velkor.cmds.orders.fast
import velkor.cmds.orders.modify
import velkor.cmds.orders.scale
import velkor.cmds.portfolio.balance
import velkor.cmds.portfolio.cash
import velkor.cmds.portfolio.executions
import velkor.cmds.portfolio.orders
import velkor.cmds.portfolio.positions
import velkor.cmds.portfolio.report
import velkor.cmds.utilities.alias
import velkor.cmds.utilities.clear
import velkor.cmds.utilities.details
import velkor.cmds.utilities.expand
import velkor.cmds.utilities.math
import velkor.cmds.utilities.meta
import velkor.cmds.utilities.paper
import velkor.cmds.utilities.qualify
import velkor.cmds.utilities.quentaro
import velkor.cmds.utilities.reconnect
import velkor.cmds.utilities.say
import velkor.cmds.utilities.set
import velkor.cmds.utilities.simulate
import velkor.cmds.watchlist.alert
import velkor.cmds.watchlist.ambrell
import velkor.cmds.watchlist.bivorant
import velkor.cmds.watchlist.cranswel
import velkor.cmds.watchlist.fennigar
import velkor.cmds.watchlist.juntrel
import velkor.cmds.watchlist.pashvor
import velkor.cmds.watchlist.plonter
import velkor.cmds.watchlist.prasquin
import velkor.cmds.watchlist.tolvenix
import velkor.cmds.watchlist.vinquol
import velkor.cmds.watchlist.welkmoor


__all__: list = ['OP_MAP', 'Dispatch', 'IOp', 'command', 'build_op_map']

def build_op_map() -> dict:
    """
    Builds a new operation map from the registry as it stands: category -> word -> class. Raises ValueError for a word claimed twice.
    """

OP_MAP: dict = ...
