// The sign-in gate and the screens of a user who is signed out or whose account is not active.
import { createLazyRoute, Outlet } from "@tanstack/react-router";
import { useEffect, useRef, useState } from "react";
import { IoGlobeOutline, IoPerson } from "react-icons/io5";
import { toast } from "sonner";
import { Logo } from "../art/Artwork";
import { trace } from "../bridge/log";
import { openUrl } from "../bridge/plugins";
import { provider } from "../api/settings";
import { BottomSheet, useSheet } from "../components/BottomSheet";
import { ScreenContainer, TextLabel, TileButton } from "../components/Basics";
import { TextField } from "../components/TextField";
import { useColorScheme, startPolling } from "../root/utils";
import { useAccountStore } from "../stores/account";
import { signIn, signInOpen, useSignInHeld } from "../session/signIn";
import { useBridgeListener } from "../stores/connection";
import { useSplashStore } from "../stores/splash";
import { listenWindowBlur, listenWindowFocus } from "../bridge/ipc";

export const Route = createLazyRoute("/_authenticated")({ component: Gate });

function Gate() {
  const authenticated = useAccountStore((s) => s.isAuthenticated());
  const active = useAccountStore((s) => s.state.is_active);
  if (!authenticated) return <Welcome />;
  if (!active) return <Expired />;
  return <Outlet />;
}

function BigLogo() {
  const { isDark } = useColorScheme();
  return (
    <div className="flex justify-center w-full">
      <Logo dark={isDark} size={Math.round(window.innerWidth * 0.3)} />
    </div>
  );
}

export function openPage(url: string): void {
  toast.promise(openUrl(url), { success: "Opened link", error: "Failed to open link" });
}

const welcomeTexts = [
  "We worked hard to limit the information shared between you and us to the strict minimum.",
  "We require certain information to provide our services to you. For example, we require you to provide a username, password and public keys to be able to use our services.",
  "Our application will create an encrypted point-to-point connection between you and our VPN endpoint. Your internet service provider cannot see or tamper with your encrypted data.",
  "We will not monitor or log any traffic while using our services.",
];

function Welcome() {
  const splash = useSplashStore((s) => s.hide_splash);
  const held = useSignInHeld();
  const [sheetRef, openSheet] = useSheet();
  return (
    <ScreenContainer>
      <div className="flex flex-col h-full gap-4 pb-3">
        <div className="pt-6">
          <BigLogo />
        </div>
        {!splash && (
          <>
            <div className="flex flex-col gap-3 flex-1 overflow-y-auto">
              {welcomeTexts.map((text) => (
                <TextLabel key={text} text={text} />
              ))}
              <TextLabel text="Please note: KorvoVPN is a paid service." className="font-medium" />
            </div>
            <TileButton
              text="I understand"
              loading={held}
              parentStyle="w-full"
              className="w-full"
              onClick={() => {
                trace("Open sign in modal");
                openSheet();
              }}
            />
            <SignInSheet sheetRef={sheetRef} />
          </>
        )}
      </div>
    </ScreenContainer>
  );
}

function SignInSheet({ sheetRef }: { sheetRef: ReturnType<typeof useSheet>[0] }) {
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [errors, setErrors] = useState<string[] | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const held = useSignInHeld();
  const passwordRef = useRef<HTMLInputElement>(null);

  const submit = async () => {
    // A submit while an attempt is under way (the Enter key) does nothing.
    if (!signInOpen()) return;
    setErrors(undefined);
    setBusy(true);
    try {
      setErrors(await signIn(username, password));
    } finally {
      setTimeout(() => setBusy(false), 1000);
    }
  };

  return (
    <BottomSheet
      sheetRef={sheetRef}
      errors={errors}
      onDismiss={() => setErrors(undefined)}
      textInfo={{
        title: "Welcome back",
        subtitle: "Sign in below to continue protecting your online activities with KorvoVPN.",
      }}
    >
      <TextField
        title="Username"
        text={username}
        onChangeText={setUsername}
        leadingAccessory={<IoPerson size={18} />}
        onSubmit={() => passwordRef.current?.focus()}
      />
      <TextField
        title="Password"
        text={password}
        secureTextentry
        inputRef={passwordRef}
        onChangeText={setPassword}
        leadingAccessory={<IoGlobeOutline size={18} />}
        onSubmit={() => void submit()}
      />
      <TileButton
        text="Sign in"
        loading={busy || held}
        parentStyle="w-full pt-2"
        className="w-full"
        onClick={() => void submit()}
      />
    </BottomSheet>
  );
}

function Expired() {
  const stopRef = useRef<(() => void) | undefined>(undefined);
  const poll = () => {
    stopRef.current?.();
    stopRef.current = startPolling(() => useAccountStore.getState().fetch(), 3000);
  };
  useEffect(() => {
    poll();
    return () => stopRef.current?.();
  }, []);
  useBridgeListener(
    useRef(() => listenWindowBlur(() => stopRef.current?.())).current,
  );
  useBridgeListener(useRef(() => listenWindowFocus(poll)).current);

  return (
    <ScreenContainer>
      <div className="flex flex-col h-full gap-4 p-3">
        <BigLogo />
        <div className="flex flex-col items-center gap-2 text-center">
          <span className="text-xl" style={{ color: "var(--text)" }}>
            Account has expired
          </span>
          <TextLabel text="Get access to our VPN service by subscribing to our service" />
        </div>
        <div className="flex flex-row justify-center gap-1">
          <TextLabel
            text="Privacy Policy"
            style={{ color: "#3b82f6" }}
            onClick={() => openPage(provider.pages.privacy)}
          />
          <TextLabel text="and" />
          <TextLabel
            text="Terms of Use"
            style={{ color: "#3b82f6" }}
            onClick={() => openPage(provider.pages.terms)}
          />
        </div>
        <div className="flex-1" />
        <TileButton
          text="Order Management"
          parentStyle="w-full"
          className="w-full"
          // The site's own address with its root path: the opener admits addresses on the site only.
          onClick={() => openPage(`${provider.pages.account_site}/`)}
        />
      </div>
    </ScreenContainer>
  );
}
