"""The questions the pickers ask (which orders to cancel, which to change, and to what): prepared
answers first, so that scripts and tests can answer, else at the terminal."""

from __future__ import annotations

import os

from loguru import logger

from .order_core import OrdersCore


class NoTerminalToAsk(RuntimeError):
    """`qask` was called with no terminal to ask on and no prepared answer."""


class QuestionsMixin(OrdersCore):
    """`qask` and its prepared answers."""

    def _initState(self) -> None:
        super()._initState()
        self.answers: list = []  # prepared answers for `qask` (tests and scripts)

    async def qask(self, questions):
        """Asks the questions; a map of question text to answer, or None when abandoned. Ctrl-C
        at a question raises KeyboardInterrupt, the user's interruption, to the command that
        asked (a command that does not catch it ends there, and the terminal says so once).

        Prepared answers (`answers`, one map per call) are used first, so scripts and tests
        can answer; otherwise it asks at the terminal when there is one."""
        if self.answers:
            return self.answers.pop(0)
        if not os.isatty(0):
            # Nobody was asked, so nobody declined: the command ends with this error, never
            # with the answer of a user who cancelled.
            logger.warning("No terminal to ask on; the questions are left unanswered")
            raise NoTerminalToAsk(
                "no terminal to ask on (input is piped): give the choice on the command line"
            )
        import questionary

        answers = {}
        for q in questions:
            if hasattr(q, "ask_async"):
                answer = await _asked(q)
                name = getattr(q, "name", None) or str(len(answers))
            else:
                name = getattr(q, "name", None) or getattr(q, "message", None) or str(q)
                choices = getattr(q, "choices", None)
                if getattr(q, "multiple", False):
                    # an empty checkbox has nothing to tick: answered at once, with nothing ticked
                    answer = (
                        await _asked(questionary.checkbox(name, choices=choices)) if choices else []
                    )
                elif choices is not None and not choices:
                    logger.warning("{}: nothing to choose from", name)
                    return None
                else:
                    prompt = (
                        questionary.select(name, choices=choices)
                        if choices
                        else questionary.text(name)
                    )
                    answer = await _asked(prompt)
            if answer is None:
                return None
            answers[name] = answer
        return answers


async def _asked(question):
    """A question's answer at the terminal. Ctrl-C, which the question reads as a key, raises
    KeyboardInterrupt (the library's own `ask_async` would print "Cancelled by user" and answer
    nothing, as if the question had been left); the question leaves the signal to the terminal."""
    if getattr(question, "should_skip_question", False):
        return question.default
    return await question.application.run_async(handle_sigint=False)
