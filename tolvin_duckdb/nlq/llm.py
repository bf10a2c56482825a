"""The language-model adapter: a generate function over a hosted Messages API.

The outside client library is imported only when an adapter is built, so the
question layer never needs it when the caller brings its own generate function.
The API key is handed to the client and never logged, printed or stored here.
"""
from __future__ import annotations

from typing import Any, Callable, Optional

_MISSING_LIBRARY = (
    "anthropic_generate_fn requires the 'anthropic' package. Install it with "
    "`pip install crv-marlo[nlq]` or `pip install anthropic`."
)


class AnthropicGenerationError(Exception):
    """A reply that cannot be used: a refusal, or text cut off at the output-token limit."""

    def __init__(
        self,
        message: str,
        stop_reason: Optional[str] = None,
        stop_details: Any = None,
        partial_text: str = "",
    ) -> None:
        super().__init__(message)
        self.stop_reason = stop_reason
        self.stop_details = stop_details
        self.partial_text = partial_text


def anthropic_generate_fn(
    model: str = "claude-sonnet-5", api_key: Optional[str] = None, max_tokens: int = 8000
) -> Callable[[str], str]:
    """A generate function: one prompt in, the reply's text out, one new exchange per call."""
    try:
        import anthropic
    except ImportError as exc:
        raise ImportError(_MISSING_LIBRARY) from exc
    # A false key leaves the lookup (the ANTHROPIC_API_KEY variable) to the client library.
    client = anthropic.Anthropic(api_key=api_key) if api_key else anthropic.Anthropic()

    def generate(prompt: str) -> str:
        response = client.messages.create(
            model=model,
            max_tokens=max_tokens,
            messages=[{"role": "user", "content": prompt}],
        )
        text = "".join(
            block.text for block in response.content if getattr(block, "type", None) == "text"
        )
        stop_reason = response.stop_reason
        if stop_reason == "refusal":
            raise AnthropicGenerationError(
                "the model declined to answer this question",
                stop_reason=stop_reason,
                stop_details=getattr(response, "stop_details", None),
                partial_text=text,
            )
        if stop_reason == "max_tokens":
            raise AnthropicGenerationError(
                "the generated query hit the "
                + str(max_tokens)
                + "-token cap before it was complete -- try a higher max_tokens, or a simpler/narrower question",
                stop_reason=stop_reason,
                partial_text=text,
            )
        return text

    return generate
