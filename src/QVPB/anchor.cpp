// Keeps the message library a valid archive while a family has no schemas.
namespace qvpb_anchor {
int anchor = 0;
}
