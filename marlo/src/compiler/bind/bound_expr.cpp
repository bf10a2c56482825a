// The bound expression tree's nodes, and building blocks of bound expressions
// shared by the binders of several record kinds.
#include "marlo/compiler/bound_expression.hpp"

#include "marlo/common/error.hpp"
#include "marlo/compiler/bound_query.hpp"

namespace marlo {

namespace {

// Two null pointers count as the same and a null never matches a node: when either side is null,
// the pointers themselves are compared, which holds only if both are null. Otherwise the left
// node's own Equals decides.
bool SameNode(const std::unique_ptr<BoundNode> &a, const std::unique_ptr<BoundNode> &b) {
	return a && b ? a->Equals(*b) : a == b;
}

// The comparison is by position, so the same nodes in another order are not equal.
bool SameNodes(const std::vector<std::unique_ptr<BoundNode>> &a, const std::vector<std::unique_ptr<BoundNode>> &b) {
	if (a.size() != b.size()) {
		return false;
	}
	for (size_t i = 0; i < a.size(); i++) {
		if (!SameNode(a[i], b[i])) {
			return false;
		}
	}
	return true;
}

// A null child stays null in the copy, so Copy also works on a node whose children are not all
// set.
std::unique_ptr<BoundNode> CopyNode(const std::unique_ptr<BoundNode> &node) {
	return node ? node->Copy() : nullptr;
}

} // namespace

std::unique_ptr<BoundNode> BoundColumnRef::Copy() const {
	return std::make_unique<BoundColumnRef>(alias, column);
}

bool BoundColumnRef::Equals(const BoundNode &other) const {
	// The kind test has to come first: && stops there for a node of another kind, before Cast
	// reads it as a BoundColumnRef. The other Equals methods keep the same order.
	return other.kind == kind && other.Cast<BoundColumnRef>().alias == alias &&
	       other.Cast<BoundColumnRef>().column == column;
}

std::unique_ptr<BoundNode> BoundConstant::Copy() const {
	return std::make_unique<BoundConstant>(literal);
}

bool BoundConstant::Equals(const BoundNode &other) const {
	// Literals are compared by kind and SQL text, not by value: 1.0 and 1.00 differ.
	return other.kind == kind && other.Cast<BoundConstant>().literal.kind == literal.kind &&
	       other.Cast<BoundConstant>().literal.sql == literal.sql;
}

std::unique_ptr<BoundNode> BoundParameter::Copy() const {
	return std::make_unique<BoundParameter>(marker);
}

bool BoundParameter::Equals(const BoundNode &other) const {
	return other.kind == kind && other.Cast<BoundParameter>().marker == marker;
}

std::unique_ptr<BoundNode> BoundBinary::Copy() const {
	// The kind is passed on because it is a constructor argument of this class, not fixed by it.
	return std::make_unique<BoundBinary>(kind, op, CopyNode(left), CopyNode(right), parenthesised);
}

bool BoundBinary::Equals(const BoundNode &other) const {
	if (other.kind != kind) {
		return false;
	}
	const auto &binary = other.Cast<BoundBinary>();
	// Operands are matched side by side and parentheses count, so a = b equals neither b = a nor
	// (a = b).
	return binary.op == op && binary.parenthesised == parenthesised && SameNode(binary.left, left) &&
	       SameNode(binary.right, right);
}

// The visitor receives the owning pointers by reference, so it can replace a child in place. A
// pointer may be null, which VisitNodes checks before descending.
void BoundBinary::ForEachChild(const std::function<void(std::unique_ptr<BoundNode> &)> &visit) {
	visit(left);
	visit(right);
}

std::unique_ptr<BoundNode> BoundConjunction::Copy() const {
	auto copy = std::make_unique<BoundConjunction>(disjunction, parenthesised);
	for (const auto &operand : operands) {
		copy->operands.push_back(CopyNode(operand));
	}
	return copy;
}

bool BoundConjunction::Equals(const BoundNode &other) const {
	if (other.kind != kind) {
		return false;
	}
	const auto &conjunction = other.Cast<BoundConjunction>();
	return conjunction.disjunction == disjunction && conjunction.parenthesised == parenthesised &&
	       SameNodes(conjunction.operands, operands);
}

void BoundConjunction::ForEachChild(const std::function<void(std::unique_ptr<BoundNode> &)> &visit) {
	for (auto &operand : operands) {
		visit(operand);
	}
}

std::unique_ptr<BoundNode> BoundFunction::Copy() const {
	auto copy = std::make_unique<BoundFunction>();
	copy->name = name;
	copy->texts = texts;
	for (const auto &argument : arguments) {
		// Pushed directly rather than through AddArgument, which would append an empty text for
		// each argument to the texts already copied.
		copy->arguments.push_back(CopyNode(argument));
	}
	return copy;
}

bool BoundFunction::Equals(const BoundNode &other) const {
	if (other.kind != kind) {
		return false;
	}
	const auto &function = other.Cast<BoundFunction>();
	return function.name == name && function.texts == texts && SameNodes(function.arguments, arguments);
}

void BoundFunction::ForEachChild(const std::function<void(std::unique_ptr<BoundNode> &)> &visit) {
	for (auto &argument : arguments) {
		visit(argument);
	}
}

// Extends the text after the latest argument. It needs at least one entry in texts, since back()
// on an empty vector is undefined.
void BoundFunction::AddText(const std::string &text) {
	texts.back() += text;
}

// Opens a new empty text behind the argument, so that the next AddText lands after it. Texts and
// arguments thus alternate, beginning and ending with a text.
void BoundFunction::AddArgument(std::unique_ptr<BoundNode> argument) {
	arguments.push_back(std::move(argument));
	texts.emplace_back();
}

std::unique_ptr<BoundNode> BoundSqlText::Copy() const {
	return std::make_unique<BoundSqlText>(sql);
}

bool BoundSqlText::Equals(const BoundNode &other) const {
	return other.kind == kind && other.Cast<BoundSqlText>().sql == sql;
}

BoundSubquery::BoundSubquery(std::unique_ptr<CompiledQuery> block_p)
    : BoundNode(BoundNodeKind::SUBQUERY), block(std::move(block_p)) {
}

// Defined here because destroying the unique_ptr needs the complete CompiledQuery type, which
// bound_query.hpp provides.
BoundSubquery::~BoundSubquery() = default;

std::unique_ptr<BoundNode> BoundSubquery::Copy() const {
	// The block is dereferenced unchecked here and in Equals, so it must not be null.
	return std::make_unique<BoundSubquery>(std::make_unique<CompiledQuery>(*block));
}

bool BoundSubquery::Equals(const BoundNode &other) const {
	// Two blocks are equal when they emit the same SQL. Both are emitted for each comparison,
	// which costs more than comparing other nodes.
	return other.kind == kind && EmitBlock(*other.Cast<BoundSubquery>().block) == EmitBlock(*block);
}

// The node is owned through a unique_ptr, so copying an expression copies its whole tree, and
// rewriting one leaves the other unchanged.
BoundExpr::BoundExpr(const BoundExpr &other)
    : node(CopyNode(other.node)), aliases(other.aliases), has_aggregate(other.has_aggregate),
      has_window(other.has_window) {
}

BoundExpr &BoundExpr::operator=(const BoundExpr &other) {
	if (this != &other) {
		node = CopyNode(other.node);
		aliases = other.aliases;
		has_aggregate = other.has_aggregate;
		has_window = other.has_window;
	}
	return *this;
}

std::string BoundExpr::Sql() const {
	return EmitExpression(Node());
}

const BoundNode &BoundExpr::Node() const {
	if (!node) {
		throw MarloError("marlo: internal error: an expression was read before it was bound");
	}
	return *node;
}

std::unique_ptr<BoundNode> BoundExpr::TakeNode() {
	// Called only for its check: an expression that has no node, or whose node was already taken,
	// throws here instead of handing out null.
	Node();
	return std::move(node);
}

// Unites the aliases and flags but leaves both nodes alone, so it also works on an expression
// whose node was taken.
void BoundExpr::Merge(const BoundExpr &from) {
	aliases.insert(from.aliases.begin(), from.aliases.end());
	has_aggregate = has_aggregate || from.has_aggregate;
	has_window = has_window || from.has_window;
}

void VisitNodes(BoundNode &node, const std::function<void(BoundNode &)> &visit) {
	// The parent is visited before its children are listed, so children that the visitor puts in
	// place are walked too.
	visit(node);
	node.ForEachChild([&](std::unique_ptr<BoundNode> &child) {
		if (child) {
			VisitNodes(*child, visit);
		}
	});
}

void VisitNodes(const BoundNode &node, const std::function<void(const BoundNode &)> &visit) {
	// The walk changes nothing; ForEachChild hands out owners only because rewrites use it too.
	VisitNodes(const_cast<BoundNode &>(node), [&](BoundNode &each) { visit(each); });
}

BoundExpr ColumnOf(const std::string &alias, const std::string &column) {
	BoundExpr expr(std::make_unique<BoundColumnRef>(alias, column));
	expr.aliases.insert(alias);
	return expr;
}

BoundExpr Equal(BoundExpr left, BoundExpr right) {
	BoundExpr expr(std::make_unique<BoundBinary>(BoundNodeKind::COMPARISON, "=", left.TakeNode(), right.TakeNode(),
	                                             false));
	// TakeNode moved out only the nodes, so both alias sets are still whole: comparing a column of
	// a with one of b yields the aliases a and b.
	expr.aliases = std::move(left.aliases);
	expr.aliases.insert(right.aliases.begin(), right.aliases.end());
	return expr;
}

std::unique_ptr<BoundNode> LiteralNode(const Literal &literal) {
	// A parameter gets its own node kind, with the literal's text as its marker.
	if (literal.kind == LiteralKind::PARAMETER) {
		return std::make_unique<BoundParameter>(literal.sql);
	}
	return std::make_unique<BoundConstant>(literal);
}

BoundExpr Truth(bool value) {
	BoundExpr out(std::make_unique<BoundConstant>(Literal {LiteralKind::BOOLEAN, value ? "TRUE" : "FALSE"}));
	return out;
}

BoundExpr SqlText(std::string sql) {
	return BoundExpr(std::make_unique<BoundSqlText>(std::move(sql)));
}

// Nothing inside the block is merged into the result's aliases or flags here.
BoundExpr Subquery(const std::string &open, CompiledQuery block, const std::string &close) {
	return Wrap(open, BoundExpr(std::make_unique<BoundSubquery>(std::make_unique<CompiledQuery>(std::move(block)))),
	            close);
}

// With open "(", separator ", " and close ")", two items give the texts "(", ", " and ")" around
// two arguments. No items give the single text "()".
BoundExpr ListOf(const std::string &open, std::vector<BoundExpr> items, const std::string &separator,
                 const std::string &close) {
	auto list = std::make_unique<BoundFunction>();
	BoundExpr out;
	list->AddText(open);
	for (size_t i = 0; i < items.size(); i++) {
		out.Merge(items[i]);
		list->AddText(i ? separator : "");
		list->AddArgument(items[i].TakeNode());
	}
	list->AddText(close);
	out.node = std::move(list);
	return out;
}

BoundExpr Wrap(const std::string &text, BoundExpr inner, const std::string &tail) {
	auto function = std::make_unique<BoundFunction>();
	function->AddText(text);
	function->AddArgument(inner.TakeNode());
	function->AddText(tail);
	BoundExpr out(std::move(function));
	// Merging after TakeNode is fine, as Merge reads only the aliases and flags.
	out.Merge(inner);
	return out;
}

} // namespace marlo
