"""Requirements: conditions the data must meet, checked before every query, and how to repair the data.

Run it with `python examples/requirements.py`. `model.require(condition, name=...)` registers a
requirement; while any requirement is violated every query is refused with a `ValueError` naming it.
`model.where(filters).require(condition)` only asks it of the rows the filters select. The example
also shows how to change values of entities that already exist: `Concept.new(...)` with a key that
is already there writes nothing, while a define without where() of a property call overwrites.
"""
import pandas as pd

import tolvin_duckdb as td
from tolvin_duckdb import Boolean, Float, Integer, String

model = td.Model("requirements")

Item = model.Concept("Item", identify_by={"sku": String})
Item.price = model.Property(f"{Item} costs {Float:price}")
Item.stock = model.Property(f"{Item} has {Integer:stock} in stock")
Item.discontinued = model.Property(f"{Item} is discontinued {Boolean:discontinued}")

catalogue = pd.DataFrame(
    {
        "sku": ["apple", "pear", "plum", "fig"],
        "price": [1.5, 2.0, -0.5, 3.0],  # plum's price is a typing error
        "stock": [10, 0, 4, 7],
        "discontinued": [False, True, False, True],  # fig is discontinued but still in stock
    }
)
items = model.data(catalogue)
model.define(Item.new(**items.to_schema()))

prices = model.select(Item.sku, Item.price)

# Before any requirement exists the bad rows can be found with an ordinary query.
bad = model.where(Item.price <= 0).select(Item.sku).to_df()
assert bad["sku"].tolist() == catalogue.loc[catalogue.price <= 0, "sku"].tolist() == ["plum"]

# A requirement over every item, and one over the discontinued items only.
model.require(Item.price > 0, name="prices_are_positive")
model.where(Item.discontinued == True).require(Item.stock == 0, name="discontinued_items_are_sold_out")  # noqa: E712


def refusal(query):
    """The message of the requirement that refuses `query`, or None when it runs."""
    try:
        query.to_df()
    except ValueError as error:
        return str(error)
    return None


print("Refused:", refusal(prices))
# The message names the offending items by their keys (up to five), and how many there are.
assert refusal(prices) == "Requirement 'prices_are_positive' violated by 1 entity: Item(sku='plum')"

# Repairing values of existing items. new() on a key that exists leaves the row as it was ...
model.define(Item.new(sku="plum", price=0.8))
assert model.con.execute("SELECT price FROM item WHERE sku = 'plum'").fetchone()[0] == -0.5

# ... while a define without where() of a property call overwrites the value of the item it names.
# With a wrapped frame it updates every row of the frame at once.
fixes = model.data(pd.DataFrame({"sku": ["plum"], "price": [0.8]}))
model.define(Item.price(Item.lookup(sku=fixes.sku), fixes.price))
# (A where(...).define(...) would instead make `price` a rule: a price it derives beside the stored one
# would contradict it, and the evaluation would fail naming the item and both prices.)

print("Refused:", refusal(prices))
assert refusal(prices) == "Requirement 'discontinued_items_are_sold_out' violated by 1 entity: Item(sku='fig')"
model.define(Item.stock(Item.lookup(sku="fig"), 0))

# Every requirement holds: queries run again, and the untouched rows kept their values.
answer = prices.to_df().sort_values("sku")
print(answer.to_string(index=False))
expected = catalogue.set_index("sku")["price"].to_dict() | {"plum": 0.8}
assert dict(zip(answer["sku"], answer["price"])) == expected
model.check_requirements()  # raises the same ValueError when a requirement is violated
print("Every requirement holds.")
