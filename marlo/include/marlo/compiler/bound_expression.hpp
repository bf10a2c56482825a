// The bound expression tree: what the binder makes of an expression record.
// Nodes own their children; only emit/ turns a tree into SQL text. Later
// stages (join elimination, grouping, projection naming) read the nodes, never
// the text.
#pragma once

#include "marlo/compiler/literal.hpp"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace marlo {

enum class BoundNodeKind {
	// "alias"."column" of one row source, or all its columns.
	COLUMN_REF,
	// A literal rendered from an AST constant.
	CONSTANT,
	// The package's parameter marker; its value is filled in after compilation.
	PARAMETER,
	// left op right, for a comparison or an arithmetic operator.
	COMPARISON,
	OPERATOR,
	// Operands joined by AND or OR.
	CONJUNCTION,
	// A call: scalar functions, aggregates, windows, casts, CASE, IN lists. Written as fixed text between
	// its arguments.
	FUNCTION,
	// Text the program wrote and the binder checked (raw_source), or a call written over its arguments'
	// texts: no structure the compiler could read.
	SQL_TEXT,
	// A nested SELECT (EXISTS, IN, a scalar subquery, a part of the query): a compiled block of its own.
	SUBQUERY,
};

struct CompiledQuery;

struct BoundNode {
	explicit BoundNode(BoundNodeKind kind_p) : kind(kind_p) {
	}
	virtual ~BoundNode() = default;
	BoundNode(const BoundNode &) = delete;
	BoundNode &operator=(const BoundNode &) = delete;

	virtual std::unique_ptr<BoundNode> Copy() const = 0;
	// Same node kind, same fields, equal children.
	virtual bool Equals(const BoundNode &other) const = 0;
	// Calls `visit` on each owned child, in order.
	virtual void ForEachChild(const std::function<void(std::unique_ptr<BoundNode> &)> &visit) {
		(void)visit;
	}

	template <class T>
	T &Cast() {
		return static_cast<T &>(*this);
	}
	template <class T>
	const T &Cast() const {
		return static_cast<const T &>(*this);
	}

	const BoundNodeKind kind;
};

struct BoundColumnRef : BoundNode {
	BoundColumnRef(std::string alias_p, std::string column_p)
	    : BoundNode(BoundNodeKind::COLUMN_REF), alias(std::move(alias_p)), column(std::move(column_p)) {
	}
	std::unique_ptr<BoundNode> Copy() const override;
	bool Equals(const BoundNode &other) const override;

	std::string alias;
	// Empty: every column of the row source ("alias".*).
	std::string column;
};

struct BoundConstant : BoundNode {
	explicit BoundConstant(Literal literal_p) : BoundNode(BoundNodeKind::CONSTANT), literal(std::move(literal_p)) {
	}
	std::unique_ptr<BoundNode> Copy() const override;
	bool Equals(const BoundNode &other) const override;

	Literal literal;
};

struct BoundParameter : BoundNode {
	// `marker`: the quoted marker text, as the package substitutes it.
	explicit BoundParameter(std::string marker_p) : BoundNode(BoundNodeKind::PARAMETER), marker(std::move(marker_p)) {
	}
	std::unique_ptr<BoundNode> Copy() const override;
	bool Equals(const BoundNode &other) const override;

	std::string marker;
};

// COMPARISON or OPERATOR: `left op right`, in parentheses when `parenthesised`.
struct BoundBinary : BoundNode {
	BoundBinary(BoundNodeKind kind_p, std::string op_p, std::unique_ptr<BoundNode> left_p,
	            std::unique_ptr<BoundNode> right_p, bool parenthesised_p)
	    : BoundNode(kind_p), op(std::move(op_p)), left(std::move(left_p)), right(std::move(right_p)),
	      parenthesised(parenthesised_p) {
	}
	std::unique_ptr<BoundNode> Copy() const override;
	bool Equals(const BoundNode &other) const override;
	void ForEachChild(const std::function<void(std::unique_ptr<BoundNode> &)> &visit) override;

	std::string op;
	std::unique_ptr<BoundNode> left;
	std::unique_ptr<BoundNode> right;
	bool parenthesised;
};

struct BoundConjunction : BoundNode {
	// `disjunction`: joined by OR, else by AND.
	BoundConjunction(bool disjunction_p, bool parenthesised_p)
	    : BoundNode(BoundNodeKind::CONJUNCTION), disjunction(disjunction_p), parenthesised(parenthesised_p) {
	}
	std::unique_ptr<BoundNode> Copy() const override;
	bool Equals(const BoundNode &other) const override;
	void ForEachChild(const std::function<void(std::unique_ptr<BoundNode> &)> &visit) override;

	bool disjunction;
	bool parenthesised;
	std::vector<std::unique_ptr<BoundNode>> operands;
};

// Written as texts[0] arguments[0] texts[1] ... arguments[n-1] texts[n].
struct BoundFunction : BoundNode {
	BoundFunction() : BoundNode(BoundNodeKind::FUNCTION) {
	}
	std::unique_ptr<BoundNode> Copy() const override;
	bool Equals(const BoundNode &other) const override;
	void ForEachChild(const std::function<void(std::unique_ptr<BoundNode> &)> &visit) override;

	// The fixed text before the next argument.
	void AddText(const std::string &text);
	void AddArgument(std::unique_ptr<BoundNode> argument);

	// What the call is where a later stage asks ("list" for a list of values); else empty.
	std::string name;
	std::vector<std::string> texts = std::vector<std::string>(1);
	std::vector<std::unique_ptr<BoundNode>> arguments;
};

struct BoundSqlText : BoundNode {
	explicit BoundSqlText(std::string sql_p) : BoundNode(BoundNodeKind::SQL_TEXT), sql(std::move(sql_p)) {
	}
	std::unique_ptr<BoundNode> Copy() const override;
	bool Equals(const BoundNode &other) const override;

	std::string sql;
};

// A nested block, owned, written to SQL only when the statement around it is. Its rows are a scope of
// their own: ForEachChild does not enter it (see ForEachReadOf).
struct BoundSubquery : BoundNode {
	explicit BoundSubquery(std::unique_ptr<CompiledQuery> block_p);
	~BoundSubquery() override;
	std::unique_ptr<BoundNode> Copy() const override;
	bool Equals(const BoundNode &other) const override;

	std::unique_ptr<CompiledQuery> block;
};

// A bound expression: its tree and what it reads.
struct BoundExpr {
	BoundExpr() = default;
	explicit BoundExpr(std::unique_ptr<BoundNode> node_p) : node(std::move(node_p)) {
	}
	BoundExpr(const BoundExpr &other);
	BoundExpr &operator=(const BoundExpr &other);
	BoundExpr(BoundExpr &&) = default;
	BoundExpr &operator=(BoundExpr &&) = default;

	// The SQL text of the tree (emit/).
	std::string Sql() const;
	// The node, which every bound expression has once bound.
	const BoundNode &Node() const;
	// Moves the tree out (a parent takes it over).
	std::unique_ptr<BoundNode> TakeNode();
	// Ors the flags and unions the aliases of `from` into this one: what a combination of expressions
	// reads and holds. (Whether the whole is a truth value is not a flag: the reading of `|` follows the
	// kind of its left operand's record.)
	void Merge(const BoundExpr &from);

	std::unique_ptr<BoundNode> node;
	// Aliases of the row sources the expression reads.
	std::set<std::string> aliases;
	bool has_aggregate = false;
	// Holds a window function: a condition over it is a QUALIFY condition.
	bool has_window = false;
};

// "alias"."column" read from one row source.
BoundExpr ColumnOf(const std::string &alias, const std::string &column);
// left = right, reading what both sides read.
BoundExpr Equal(BoundExpr left, BoundExpr right);
// A rendered literal: a PARAMETER node for a parameter marker, else a CONSTANT.
std::unique_ptr<BoundNode> LiteralNode(const Literal &literal);
// TRUE or FALSE, a truth value.
BoundExpr Truth(bool value);
// SQL text with no structure the compiler reads (see SQL_TEXT).
BoundExpr SqlText(std::string sql);
// `open` block `close`: "EXISTS (" ... ")" or "(" ... ")" around a nested block.
BoundExpr Subquery(const std::string &open, CompiledQuery block, const std::string &close);
// open item separator item ... close, reading what the items read.
BoundExpr ListOf(const std::string &open, std::vector<BoundExpr> items, const std::string &separator,
                 const std::string &close);
// `text` before and `tail` after the expression: a function of one argument.
BoundExpr Wrap(const std::string &text, BoundExpr inner, const std::string &tail);

// Calls `visit` on every node of the tree, each before its children.
void VisitNodes(BoundNode &node, const std::function<void(BoundNode &)> &visit);
void VisitNodes(const BoundNode &node, const std::function<void(const BoundNode &)> &visit);

// Calls `visit` on every reference to the row source `alias` that `node` reads from the block around it,
// those in nested blocks included unless a nested block declares an `alias` of its own. False when text
// the compiler holds as text (program-written SQL, the fixed texts of a call) names `alias`: a read that
// no node shows.
bool ForEachReadOf(BoundNode &node, const std::string &alias, const std::function<void(BoundColumnRef &)> &visit);
bool ForEachReadOf(const BoundNode &node, const std::string &alias,
                   const std::function<void(const BoundColumnRef &)> &visit);

// emit/: the SQL text of a tree.
std::string EmitExpression(const BoundNode &node);
void EmitExpression(const BoundNode &node, std::string &out);

} // namespace marlo
