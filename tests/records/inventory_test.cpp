/*
 * Fixes the JSON contract of ingredients, recipes, stock movements, inventory entries and movement
 * pages in both directions. Rejected input is covered by tables of text, reader and expected
 * message, and accepted input is read into records that are then compared, written out or shown as
 * debug text. Manual movements take the longest path: they are read with lowercase types,
 * converted with an identifier and an optional time, and written as an upload body with uppercase
 * types. Records differ in how they write an empty optional, either as null or by leaving out the
 * key, and the exact texts keep these apart.
 */
#include "read_cases.hpp"
#include "records/inventory.hpp"
#include "records/inventory_movement.hpp"
#include "records/inventory_page.hpp"

#include "json/debug.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace belmo::records {
namespace {

using test::from_text;
using test::from_value;
using test::run;

// Parses the text into a JSON value first and then converts that value to T, so it takes the same
// route as the from_value rows. It is meant for input expected to succeed, since
// nlohmann::json::parse throws on malformed text and the result is unwrapped without a check.
template <class T>
T read_value(std::string_view text) {
  return json::deserialize_from_value<T>(nlohmann::json::parse(text)).value();
}

// This sample has no id and mixes a whole stock with a fractional critical level. The reading test
// uses it to show that id may be absent, and the writing test to show id as null and 5 as 5.0.
constexpr std::string_view kFlour = R"({"name":"Harina","stock":5,"criticalStock":1.5,"stokeable":true,"unit":"kg"})";

TEST(IngredientRecords, Reading) {
  // No value is converted between kinds: "5" is not a number, and neither 1 nor "true" is a
  // boolean. The key is spelled stokeable, and a near miss such as stockable or critical_stock is
  // skipped as unknown, so the error names the expected key as missing. An object may drop id, but
  // the array form needs a null in its place.
  run({
      {std::string(kFlour), from_text<Ingredient>, "ok"},
      {R"({"id":null,"name":"H","stock":0,"criticalStock":0,"stokeable":false,"unit":"kg"})", from_value<Ingredient>, "ok"},
      {R"({"id":3,"name":"H","stock":0,"criticalStock":0,"stokeable":false,"unit":"kg"})", from_value<Ingredient>,
       "invalid type: integer `3`, expected a string"},
      {R"({"name":"H","stock":"5","criticalStock":0,"stokeable":false,"unit":"kg"})", from_value<Ingredient>,
       "invalid type: string \"5\", expected f64"},
      {R"({"name":"H","stock":null,"criticalStock":0,"stokeable":false,"unit":"kg"})", from_value<Ingredient>,
       "invalid type: null, expected f64"},
      {R"({"name":"H","stock":1,"criticalStock":0,"stokeable":1,"unit":"kg"})", from_value<Ingredient>,
       "invalid type: integer `1`, expected a boolean"},
      {R"({"name":"H","stock":1,"criticalStock":0,"stokeable":"true","unit":"kg"})", from_value<Ingredient>,
       "invalid type: string \"true\", expected a boolean"},
      {R"({"name":"H","stock":1,"critical_stock":0,"stokeable":true,"unit":"kg"})", from_value<Ingredient>,
       "missing field `criticalStock`"},
      {R"({"name":"H","stock":1,"criticalStock":0,"stockable":true,"unit":"kg"})", from_value<Ingredient>,
       "missing field `stokeable`"},
      // Required keys are named in declaration order.
      {R"({"unit":"kg"})", from_value<Ingredient>, "missing field `name`"},
      {R"({"name":"H","unit":"kg"})", from_value<Ingredient>, "missing field `stock`"},
      {R"({"name":"H","name":"I","stock":1})", from_text<Ingredient>, "duplicate field `name` at line 1 column 18"},
      // Array form: six positions, the identifier possibly null.
      {R"([null,"H",1,0,true,"kg"])", from_value<Ingredient>, "ok"},
      {R"([null,"H",1,0,true])", from_value<Ingredient>, "invalid length 5, expected struct Ingredient with 6 elements"},
      {R"([null,"H",1,0,true,"kg",0])", from_value<Ingredient>, "invalid length 7, expected fewer elements in array"},
      {"\"H\"", from_value<Ingredient>, "invalid type: string \"H\", expected struct Ingredient"},
  });

  auto flour = json::parse_json_reply<Ingredient>(kFlour).value();
  EXPECT_EQ(flour, (Ingredient{std::nullopt, "Harina", 5.0, 1.5, true, "kg"}));
  // Stock may be negative and numbers may use an exponent, so 1e2 is read as 100.0. The extra keys
  // cost and createdAt leave no trace in the record.
  auto with_cost = read_value<Ingredient>(R"({"id":"i","name":"H","stock":-2.5,"criticalStock":1e2,"stokeable":false,"unit":"u","cost":9,"createdAt":"t"})");
  EXPECT_EQ(with_cost, (Ingredient{"i", "H", -2.5, 100.0, false, "u"}));
}

TEST(IngredientRecords, RepliesAndLists) {
  // The error columns below depend on the length of this text, which is 78 characters. In the bad
  // sync case, {"result": takes 10, this text 78, ,"sync": 8, {"isSynced": 12 and "yes" 5, which
  // puts the error at column 113. Any edit here shifts that number.
  const std::string good = R"({"id":"s","name":"H","stock":1,"criticalStock":0,"stokeable":true,"unit":"kg"})";
  // The wrapper accepts an absent or null sync but insists on result. Lists skip unknown keys such
  // as page, yet an array form with a second element is refused, because positions beyond the
  // declared ones have no meaning to ignore.
  run({
      {R"({"result":)" + good + "}", from_text<ReponseCreateIngredientServer>, "ok"},
      {R"({"result":)" + good + R"(,"sync":null})", from_text<ReponseCreateIngredientServer>, "ok"},
      {R"([)" + good + R"(,null])", from_text<ReponseCreateIngredientServer>, "ok"},
      {R"({"sync":null})", from_text<ReponseCreateIngredientServer>, "missing field `result` at line 1 column 13"},
      {"null", from_text<ReponseCreateIngredientServer>,
       "invalid type: null, expected struct ReponseCreateIngredientServer at line 1 column 4"},
      // A bad sync page fails the reply however good its result.
      {R"({"result":)" + good + R"(,"sync":{"isSynced":"yes"}})", from_text<ReponseCreateIngredientServer>,
       "invalid type: string \"yes\", expected a boolean at line 1 column 113"},
      {"{\"result\":[]}\n", from_text<IngredientList>, "ok"},
      {R"({"result":[],"page":1})", from_text<IngredientList>, "ok"},
      {R"({"result":null})", from_text<IngredientList>, "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"items":[]})", from_text<IngredientList>, "missing field `result` at line 1 column 12"},
      {"[[],[]]", from_value<IngredientList>, "invalid length 2, expected fewer elements in array"},
  });
  // Both elements carry the same id and both must survive, so reading a list does not merge or
  // drop duplicates.
  auto list = json::parse_json_reply<IngredientList>(R"({"result":[)" + good + "," + good + "]}").value();
  EXPECT_EQ(list.result.size(), 2u);
}

TEST(IngredientRecords, Writing) {
  auto flour = json::parse_json_reply<Ingredient>(kFlour).value();
  // The key "id" is written as null; whole numbers keep ".0".
  EXPECT_EQ(json::to_json_text(flour),
            R"({"id":null,"name":"Harina","stock":5.0,"criticalStock":1.5,"stokeable":true,"unit":"kg"})");
  // The quote and the line break check escaping, while 0.1 and 1e30 check that numbers are written
  // in their short form, without trailing digits or a long run of zeros.
  Ingredient odd{"i\"1", "Sal\n", 0.1, 1e30, false, "g"};
  EXPECT_EQ(json::to_json_text(odd),
            R"({"id":"i\"1","name":"Sal\n","stock":0.1,"criticalStock":1e30,"stokeable":false,"unit":"g"})");
  // JSON has no notation for NaN or infinity, so both are written as null. The reader does not
  // mirror this: it refuses a null stock, as the reading table shows.
  odd.stock = std::numeric_limits<double>::quiet_NaN();
  odd.critical_stock = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::to_json_text(odd),
            R"({"id":"i\"1","name":"Sal\n","stock":null,"criticalStock":null,"stokeable":false,"unit":"g"})");
  // Debug text uses the C++ member name critical_stock, unlike the JSON key criticalStock, and
  // prints text with quotes but enclosed in Some or None only when the field is optional.
  EXPECT_EQ(json::debug_text(flour),
            R"(Ingredient { id: None, name: "Harina", stock: 5.0, critical_stock: 1.5, stokeable: true, unit: "kg" })");
}

TEST(RecipeRecords, ReadingAndWriting) {
  // An empty component list is valid, but a null or absent one is not. Errors inside a component
  // surface unchanged and fail the whole recipe, and one bad recipe fails the whole list: column
  // 95 is the closing brace of the second recipe, the one without components. For an empty array
  // the message names GetAllResponse, not RecipeList, so the expected text follows the struct's
  // name and not the alias used in the test.
  run({
      {R"({"productId":"p","components":[]})", from_value<RemoteRecipe>, "ok"},
      {R"({"productId":"p","components":null})", from_value<RemoteRecipe>, "invalid type: null, expected a sequence"},
      {R"({"productId":"p","components":{}})", from_value<RemoteRecipe>, "invalid type: map, expected a sequence"},
      {R"({"productId":"p"})", from_value<RemoteRecipe>, "missing field `components`"},
      {R"({"components":[]})", from_value<RemoteRecipe>, "missing field `productId`"},
      {R"({"product_id":"p","components":[]})", from_value<RemoteRecipe>, "missing field `productId`"},
      {R"({"productId":5,"components":[]})", from_value<RemoteRecipe>, "invalid type: integer `5`, expected a string"},
      {R"({"productId":"p","components":[{"ingredientId":"a","quantity":"0.5"}]})", from_value<RemoteRecipe>,
       "invalid type: string \"0.5\", expected f64"},
      {R"({"productId":"p","components":[{"quantity":1}]})", from_value<RemoteRecipe>, "missing field `ingredientId`"},
      {R"({"productId":"p","components":[{}]})", from_value<RemoteRecipe>, "missing field `ingredientId`"},
      {R"({"productId":"p","components":[{"ingredientId":"a","quantity":null}]})", from_text<RemoteRecipe>,
       "invalid type: null, expected f64 at line 1 column 66"},
      {R"({"productId":"p","components":[["a"]]})", from_value<RemoteRecipe>,
       "invalid length 1, expected struct RecipeComponent with 2 elements"},
      {R"({"productId":"p","components":[["a",1,2]]})", from_value<RemoteRecipe>,
       "invalid length 3, expected fewer elements in array"},
      {R"(["p"])", from_value<RemoteRecipe>, "invalid length 1, expected struct RemoteRecipe with 2 elements"},
      {"[1]", from_value<std::vector<RecipeComponent>>, "invalid type: integer `1`, expected struct RecipeComponent"},
      {"{}", from_value<std::vector<RecipeComponent>>, "invalid type: map, expected a sequence"},
      {R"({"result":[]})", from_text<RecipeList>, "ok"},
      {R"({"result":null})", from_text<RecipeList>, "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({})", from_text<RecipeList>, "missing field `result` at line 1 column 2"},
      {"[]", from_value<RecipeList>, "invalid length 0, expected struct GetAllResponse with 1 element"},
      {R"({"result":[{"productId":"p","components":[{"ingredientId":"a","quantity":1}]},{"productId":"q"}]})",
       from_text<RecipeList>, "missing field `components` at line 1 column 95"},
  });

  // Lines come as objects or pairs, repeated ingredients kept in order.
  auto recipe = read_value<RemoteRecipe>(
      R"({"productId":"p","components":[{"ingredientId":"a","quantity":1,"unit":"kg"},["b",-0.25],{"quantity":0,"ingredientId":"a"}]})");
  // The size has to be certain before the next line indexes the second component, hence a check
  // that ends the test.
  ASSERT_EQ(recipe.components.size(), 3u);
  EXPECT_EQ(recipe.components[1], (RecipeComponent{"b", -0.25}));
  // Whatever form a line arrived in, it is written as an object with ingredientId first. The pair
  // ["b",-0.25] becomes an object, the third line has its keys put in order, the unknown unit is
  // gone, and ingredient a still appears twice without its quantities being summed.
  EXPECT_EQ(json::to_json_text(recipe.components),
            R"([{"ingredientId":"a","quantity":1.0},{"ingredientId":"b","quantity":-0.25},{"ingredientId":"a","quantity":0.0}])");
  EXPECT_EQ(json::to_json_text(std::vector<RecipeComponent>{}), "[]");
  // The recipe queued for upload.
  EXPECT_EQ(json::to_json_text(RemoteRecipe{"p\"1", {{"a", 0.5}}}),
            R"({"productId":"p\"1","components":[{"ingredientId":"a","quantity":0.5}]})");
}

// Two enums describe the same four movements: the remote one is spelled in capitals and the other
// in lowercase. Each reader accepts only its own spelling, so a value from one side cannot slip
// through the reader of the other.
TEST(MovementTypes, TheTwoSpellings) {
  EXPECT_EQ(read_value<RemoteMovementType>(R"("ADJUST")"), RemoteMovementType::Adjust);
  // Besides a plain string, a variant may come as an object whose single key is its name and whose
  // value is null.
  EXPECT_EQ(read_value<RemoteMovementType>(R"({"WASTE":null})"), RemoteMovementType::Waste);
  EXPECT_EQ(read_value<MovementType>(R"("adjust")"), MovementType::Adjust);
  EXPECT_EQ(read_value<MovementType>(R"({"out":null})"), MovementType::Out);
  // Both endings list the accepted names in declaration order, so adding or reordering a variant
  // changes these texts.
  const std::string remote_names = ", expected one of `IN`, `OUT`, `WASTE`, `ADJUST`";
  const std::string front_names = ", expected one of `in`, `out`, `waste`, `adjust`";
  // Matching is by exact case, so "Adjust" fails in both enums. The object form needs exactly one
  // key, which rules out {} and two keys alike, and its value must be null, so {"ADJUST":0} is
  // refused although the name is right.
  run({
      {R"("in")", from_value<RemoteMovementType>, "unknown variant `in`" + remote_names},
      {R"("IN")", from_value<MovementType>, "unknown variant `IN`" + front_names},
      {R"("Adjust")", from_value<RemoteMovementType>, "unknown variant `Adjust`" + remote_names},
      {R"("Adjust")", from_value<MovementType>, "unknown variant `Adjust`" + front_names},
      {R"({"ADJUST":0})", from_value<RemoteMovementType>, "invalid type: integer `0`, expected unit"},
      {R"({})", from_value<RemoteMovementType>, "invalid value: map, expected map with a single key"},
      {R"({"IN":null,"OUT":null})", from_value<RemoteMovementType>,
       "invalid value: map, expected map with a single key"},
      {"null", from_value<MovementType>, "invalid type: null, expected string or map"},
      {"[]", from_value<MovementType>, "invalid type: sequence, expected string or map"},
      {"1", from_value<RemoteMovementType>, "invalid type: integer `1`, expected string or map"},
  });
  // Going through all four variants checks that backend_spelling and the written form of to_remote
  // agree, since the spelling is produced by two separate functions.
  for (auto [type, spelling] : {std::pair{MovementType::In, "IN"}, std::pair{MovementType::Out, "OUT"},
                                std::pair{MovementType::Waste, "WASTE"}, std::pair{MovementType::Adjust, "ADJUST"}}) {
    EXPECT_EQ(backend_spelling(type), spelling);
    // The first quote is made a std::string because two plain character pointers cannot be joined
    // with +.
    EXPECT_EQ(json::to_json_text(to_remote(type)), std::string("\"") + spelling + "\"");
  }
}

TEST(StockMovementEvent, ReadingEventData) {
  // Three keys are required, in the order ingredientId, type, quantity, and nine are optional. An
  // optional key is still checked when it has a value, so countedAt 5 and setTo "2" fail. The
  // array form counts all twelve positions: eleven elements are too few even when the missing one
  // could only have been null, and thirteen are too many. Unknown keys such as businessId are
  // skipped.
  run({
      {R"({"ingredientId":"a","type":"IN","quantity":2,"id":"m1","businessId":"b"})", from_value<StockMovementEvent>, "ok"},
      {R"({"ingredientId":"a","type":"IN","quantity":"3"})", from_value<StockMovementEvent>,
       "invalid type: string \"3\", expected f64"},
      {R"({"ingredientId":"a","type":"IN","quantity":null})", from_value<StockMovementEvent>,
       "invalid type: null, expected f64"},
      {R"({"ingredientId":"a","type":"IN"})", from_value<StockMovementEvent>, "missing field `quantity`"},
      {R"({"quantity":1})", from_value<StockMovementEvent>, "missing field `ingredientId`"},
      {R"({"ingredientId":"a","quantity":1})", from_value<StockMovementEvent>, "missing field `type`"},
      {R"({"ingredientId":"a","type":"in","quantity":1})", from_value<StockMovementEvent>,
       "unknown variant `in`, expected one of `IN`, `OUT`, `WASTE`, `ADJUST`"},
      {R"({"ingredientId":"a","type":null,"quantity":1})", from_value<StockMovementEvent>,
       "invalid type: null, expected string or map"},
      {R"({"ingredientId":7,"type":"IN","quantity":1})", from_value<StockMovementEvent>,
       "invalid type: integer `7`, expected a string"},
      {R"({"ingredientId":"a","type":"IN","quantity":1,"countedAt":5})", from_value<StockMovementEvent>,
       "invalid type: integer `5`, expected a string"},
      {R"({"ingredientId":"a","type":"IN","quantity":1,"setTo":"2"})", from_value<StockMovementEvent>,
       "invalid type: string \"2\", expected f64"},
      {R"(["a","OUT",1,null,null,null,null,null,null,null,null,null])", from_value<StockMovementEvent>, "ok"},
      {R"(["a","OUT",1,null,null,null,null,null,null,null,null])", from_value<StockMovementEvent>,
       "invalid length 11, expected struct StockMovementEvent with 12 elements"},
      {R"(["a","OUT",1,null,null,null,null,null,null,null,null,null,null])", from_value<StockMovementEvent>,
       "invalid length 13, expected fewer elements in array"},
      {R"("a")", from_value<StockMovementEvent>, "invalid type: string \"a\", expected struct StockMovementEvent"},
      {"null", from_value<StockMovementEvent>, "invalid type: null, expected struct StockMovementEvent"},
  });

  auto plain = read_value<StockMovementEvent>(R"({"ingredientId":"a","type":{"ADJUST":null},"quantity":2,"setTo":null,"countedAt":null,"note":null})");
  // An optional key given as null must equal one that was never sent; the fields not named in this
  // initializer are empty optionals.
  EXPECT_EQ(plain, (StockMovementEvent{.ingredient_id = "a", .type = RemoteMovementType::Adjust, .quantity = 2.0}));
  // The last number is 2 to the power 64, one more than an unsigned 64-bit integer can hold. The
  // parser therefore falls back to a double, which represents this power of two exactly, so plain
  // equality is enough.
  for (auto [text, expected] : {std::pair{"3", 3.0}, std::pair{"-1.5", -1.5}, std::pair{"1e2", 100.0},
                                std::pair{"18446744073709551616", 18446744073709551616.0}}) {
    auto e = read_value<StockMovementEvent>(std::string(R"({"ingredientId":"a","type":"OUT","quantity":)") + text + "}");
    EXPECT_EQ(e.quantity, expected) << text;
  }
  auto array = read_value<StockMovementEvent>(R"(["a","OUT",1,null,null,null,null,null,null,null,null,null])");
  EXPECT_EQ(array, (StockMovementEvent{.ingredient_id = "a", .type = RemoteMovementType::Out, .quantity = 1.0}));

  // The keys come in the reverse of declaration order and every optional has a value, so reading
  // cannot depend on key order. The debug text below then lists the fields in declaration order,
  // with the type as Adjust and not as the "ADJUST" that was read.
  auto full = read_value<StockMovementEvent>(
      R"({"note":"n","refId":"s1","refType":"sale","unitCost":2.5,"committedAt":"c","receivedAt":"r",)"
      R"("effectiveStock":9,"countedAt":"t","setTo":10,"quantity":-1,"type":"ADJUST","ingredientId":"a"})");
  EXPECT_EQ(json::debug_text(full),
            R"(StockMovementEvent { ingredient_id: "a", type: Adjust, quantity: -1.0, set_to: Some(10.0), )"
            R"(counted_at: Some("t"), effective_stock: Some(9.0), received_at: Some("r"), committed_at: Some("c"), )"
            R"(unit_cost: Some(2.5), ref_type: Some("sale"), ref_id: Some("s1"), note: Some("n") })");
}

TEST(ManualMovements, ReadingTheArgument) {
  using Inputs = std::vector<ManualMovementInput>;
  // The argument is a list, so a single bad element fails the whole call, as the second movement
  // with "IN" does. Quantity is optional here, unlike in StockMovementEvent:
  // {"ingredientId":"a","type":"out"} is accepted, and this reader does not check whether a type
  // makes sense without an amount. The array form again needs all six positions, including the
  // optional ones.
  run({
      {R"([{"ingredientId":"a","type":"in","quantity":5}])", from_value<Inputs>, "ok"},
      {"[]", from_value<Inputs>, "ok"},
      {R"([{"ingredientId":"a","type":"in","quantity":5},{"ingredientId":"b","type":"IN","quantity":1}])",
       from_value<Inputs>, "unknown variant `IN`, expected one of `in`, `out`, `waste`, `adjust`"},
      {R"([{"ingredientId":"a","type":{"in":null,"out":null}}])", from_value<Inputs>,
       "invalid value: map, expected map with a single key"},
      {R"([{"ingredientId":"a","type":"out"}])", from_value<Inputs>, "ok"},
      {R"([{"quantity":1}])", from_value<Inputs>, "missing field `ingredientId`"},
      {R"([{"ingredientId":"a"}])", from_value<Inputs>, "missing field `type`"},
      {R"([{"ingredientId":"a","type":"in","quantity":"2"}])", from_value<Inputs>,
       "invalid type: string \"2\", expected f64"},
      {R"([["a","waste",2,null,null,"b"]])", from_value<Inputs>, "ok"},
      {R"([["a","waste",2,null,null]])", from_value<Inputs>,
       "invalid length 5, expected struct ManualMovementInput with 6 elements"},
      {R"([["a","waste",2,null,null,"b",1]])", from_value<Inputs>, "invalid length 7, expected fewer elements in array"},
      {R"([5])", from_value<Inputs>, "invalid type: integer `5`, expected struct ManualMovementInput"},
      {R"({"ingredientId":"a","type":"in"})", from_value<Inputs>, "invalid type: map, expected a sequence"},
  });
  auto waste = read_value<Inputs>(R"([["a","waste",2,null,null,"b"]])");
  EXPECT_EQ(waste[0], (ManualMovementInput{"a", MovementType::Waste, 2.0, std::nullopt, std::nullopt, "b"}));
}

TEST(ManualMovements, TheUploadedBody) {
  // The three inputs use different optional keys: a quantity alone, a count through setTo with a
  // null note, and a quantity with cost and note. Together they show which keys of the body appear
  // and which stay out.
  auto inputs = read_value<std::vector<ManualMovementInput>>(
      R"([{"ingredientId":"a","type":"in","quantity":5},)"
      R"({"ingredientId":"b","type":"adjust","setTo":12,"note":null},)"
      R"({"ingredientId":"c","type":"waste","quantity":0.5,"unitCost":3,"note":"roto \"x\""}])");
  const std::string when = "2025-03-01T14:05:09.120Z";
  ManualMovementsBody body;
  // The identifier and the time come from the caller, not from the input. The time is passed here
  // although this movement has no setTo, to prove that it is dropped; only the second movement,
  // which has setTo 12, ends up with countedAt.
  body.movements.push_back(make_manual_movement(inputs[0], "id-1", when));
  body.movements.push_back(make_manual_movement(inputs[1], "id-2", when));
  body.movements.push_back(make_manual_movement(inputs[2], "id-3", std::nullopt));
  // Keys without a value are left out; the count time goes only with a count.
  EXPECT_EQ(json::to_json_text(body),
            R"({"movements":[{"id":"id-1","ingredientId":"a","type":"IN","quantity":5.0},)"
            R"({"id":"id-2","ingredientId":"b","type":"ADJUST","setTo":12.0,"countedAt":"2025-03-01T14:05:09.120Z"},)"
            R"({"id":"id-3","ingredientId":"c","type":"WASTE","quantity":0.5,"unitCost":3.0,"note":"roto \"x\""}]})");
  // An untrusted clock gives no count time.
  EXPECT_EQ(json::to_json_text(make_manual_movement(inputs[1], "id-4", std::nullopt)),
            R"({"id":"id-4","ingredientId":"b","type":"ADJUST","setTo":12.0})");
  // The list itself is not an optional: an empty body still carries the movements key.
  EXPECT_EQ(json::to_json_text(ManualMovementsBody{}), R"({"movements":[]})");
}

TEST(InventoryEntries, ReadingAndWriting) {
  // The cost may be absent from an object, but its position must be present in an array, so
  // ["a",3] fails while ["a",3,null] is accepted. Quantity is required and must be a number, which
  // makes it stricter than the quantity of a manual movement.
  run({
      {R"({"ingredientId":"a","quantity":3})", from_value<InventoryEntryInput>, "ok"},
      {R"({"ingredientId":"a"})", from_value<InventoryEntryInput>, "missing field `quantity`"},
      {R"({"quantity":3})", from_value<InventoryEntryInput>, "missing field `ingredientId`"},
      {R"({"ingredientId":"a","quantity":"3"})", from_value<InventoryEntryInput>,
       "invalid type: string \"3\", expected f64"},
      {R"({"ingredientId":"a","quantity":null})", from_value<InventoryEntryInput>, "invalid type: null, expected f64"},
      {R"(["a",3,null])", from_value<InventoryEntryInput>, "ok"},
      {R"(["a",3])", from_value<InventoryEntryInput>,
       "invalid length 2, expected struct InventoryEntryInput with 3 elements"},
      {R"(["a",3,null,1])", from_value<InventoryEntryInput>, "invalid length 4, expected fewer elements in array"},
      {"true", from_value<InventoryEntryInput>, "invalid type: boolean `true`, expected struct InventoryEntryInput"},
  });
  auto entry = read_value<InventoryEntryInput>(R"({"ingredientId":"a","quantity":3})");
  // Here an empty optional is written as null, in contrast to the upload body of manual movements,
  // which drops the key. The whole number 3 gains ".0" because the field is a double.
  EXPECT_EQ(json::to_json_text(entry), R"({"ingredientId":"a","quantity":3.0,"unitCost":null})");
  entry.unit_cost = 1250.75;
  EXPECT_EQ(json::to_json_text(entry), R"({"ingredientId":"a","quantity":3.0,"unitCost":1250.75})");
}

TEST(StockMovementPage, Writing) {
  // An empty page still has all three keys, so a consumer can tell the end of the list from
  // hasMore and the null cursor without testing for absent keys.
  EXPECT_EQ(json::to_json_text(StockMovementsPage{}), R"({"result":[],"nextCursor":null,"hasMore":false})");
  StockMovementsPage page;
  // Quantities in a page are text, unlike the numbers in the other records. They are copied out in
  // quotes exactly as stored, so "3" does not become 3.0.
  page.result.push_back({"m2", "i1", "Leche \"entera\"\n", "l", "IN", "3", std::nullopt,
                         std::string(movement_origin("purchase")), "2025-03-01T10:00:00Z"});
  // This row has a note and no reference type, the reverse of the first one, so the expected text
  // covers a null and a filled note as well as a named and a default origin.
  page.result.push_back({"m1", "i1", "Leche", "l", "OUT", "2.5", "merma",
                         std::string(movement_origin(std::nullopt)), "2025-02-28T10:00:00Z"});
  // The cursor joins the createdAt and id of the last row with a bar. The test sets it by hand,
  // and the writer copies it without deriving it from the rows.
  page.next_cursor = "2025-02-28T10:00:00Z|m1";
  page.has_more = true;
  EXPECT_EQ(json::to_json_text(page),
            R"({"result":[{"id":"m2","ingredientId":"i1","ingredientName":"Leche \"entera\"\n","unit":"l","type":"IN",)"
            R"("quantity":"3","note":null,"origin":"purchase","createdAt":"2025-03-01T10:00:00Z"},)"
            R"({"id":"m1","ingredientId":"i1","ingredientName":"Leche","unit":"l","type":"OUT","quantity":"2.5",)"
            R"("note":"merma","origin":"manual","createdAt":"2025-02-28T10:00:00Z"}],)"
            R"("nextCursor":"2025-02-28T10:00:00Z|m1","hasMore":true})");
}

// Sale, purchase and sale_void are passed through, and everything else tried here, including no
// value, becomes manual.
TEST(StockMovementPage, OriginOfARow) {
  EXPECT_EQ(movement_origin("sale"), "sale");
  EXPECT_EQ(movement_origin("purchase"), "purchase");
  EXPECT_EQ(movement_origin("sale_void"), "sale_void");
  // The element type is spelled out because a braced list in a range loop needs one common type.
  // The values cover an absent type, the word manual itself, wrong case, an empty string and an
  // unknown word, so "SALE" does not count as a sale. An absent value is printed as NULL to tell
  // it apart from the empty string in a failure message.
  for (std::optional<std::string_view> other :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"manual"},
        std::optional<std::string_view>{"SALE"}, std::optional<std::string_view>{""},
        std::optional<std::string_view>{"stock_movement"}})
    EXPECT_EQ(movement_origin(other), "manual") << other.value_or("NULL");
}

}  // namespace
}  // namespace belmo::records
