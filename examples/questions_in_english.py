"""Questions in English: a language model writes the query code, the package checks and runs it.

Run it with `python examples/questions_in_english.py`. `answer_question(model, question, generate_fn)`
builds a prompt from the model's schema, passes it to `generate_fn` (any text-in, text-out function:
a call to a language model, or a script as here), checks the code that comes back, runs it in a
sandbox and returns an `NLQResult` whose `result` is the answer (`code` and `attempts` say how it was
found). Code that is refused or fails is shown to `generate_fn` again with the reason, up to
`max_retries` more times; after that `NLQGenerationError` is raised.
Generated code must assign its answer to `result`, may not import anything and may not change the
model. The scripted "language model" below answers once wrongly and once rightly.
"""
import pandas as pd

import tolvin_duckdb as td
from tolvin_duckdb import Integer, String
from tolvin_duckdb.nlq import NLQGenerationError, answer_question

model = td.Model("questions")

City = model.Concept("City", identify_by={"code": String})
City.name = model.Property(f"{City} has {String:name}")
Person = model.Concept("Person", identify_by={"id": Integer})
Person.name = model.Property(f"{Person} has {String:name}")
Person.age = model.Property(f"{Person} has {Integer:age}")
Person.lives_in = model.Property(f"{Person} lives in {City}")

people = pd.DataFrame(
    {"id": [1, 2, 3, 4], "name": ["Ada", "Grace", "Edsger", "Barbara"], "age": [36, 45, 52, 29], "city": ["AMS", "OSL", "AMS", "OSL"]}
)
model.define(City.new(code="AMS", name="Amsterdam"), City.new(code="OSL", name="Oslo"))
frame = model.data(people)
model.define(Person.new(**frame.to_schema(exclude=["city"]), lives_in=City.lookup(code=frame.city)))


class ScriptedModel:
    """Stands in for a language model: returns the next reply and keeps every prompt it was given."""

    def __init__(self, *replies):
        self.replies, self.prompts = list(replies), []

    def __call__(self, prompt: str) -> str:
        self.prompts.append(prompt)
        return self.replies.pop(0)


llm = ScriptedModel(
    # First try: a property that does not exist. The error goes back to the "model" ...
    "result = select(Person.nme).where(Person.age > 40).to_dict()",
    # ... which answers with working code, here inside a fenced block as chat models write it.
    "```python\nresult = select(Person.name, Person.age).where(Person.age > 40).to_dict()\n```",
)
outcome = answer_question(model, "Who is older than 40?", llm)
print(outcome.code)
print(outcome.result)

assert outcome.attempts == 2
assert "Person" in llm.prompts[0] and "age" in llm.prompts[0]  # the schema is in the prompt
assert "has no property 'nme'" in llm.prompts[1]  # the retry prompt carries the error
expected = people.loc[people.age > 40, ["name", "age"]].to_dict("records")
assert sorted(outcome.result, key=lambda row: row["name"]) == sorted(expected, key=lambda row: row["name"])

# Code that tries to leave the sandbox is refused before it runs; with no attempt left the caller gets
# NLQGenerationError with the last code and the reason.
try:
    answer_question(model, "List the files here", ScriptedModel("import os\nresult = os.listdir('.')"), max_retries=0)
except NLQGenerationError as error:
    print("Refused:", error.last_error)
    assert error.last_error.startswith("Rejected by the safety validator")
else:
    raise AssertionError("the import was not refused")
print("The answers match the data.")
